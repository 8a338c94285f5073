// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3.1 writes every message it is given: a job that failed the same
// way in a loop wrote gigabytes of one line ("PNG: Read Error", 14.9 GB in
// 12 minutes). Its four loggers (papplLog, papplLogClient, papplLogJob,
// papplLogPrinter), for PAPPL's calls and the program's, write a message
// said again from the same place only once, then its count
// (tarnwel::LogRepeats). Held by LogRepeats.* (tests/test_log_repeats.cpp) and
// AppLog.OneMessageSaidAgainAndAgainIsWrittenOnceWithACount; delete when
// PAPPL folds repeats itself.
#include <pappl/pappl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "log_repeats.h"
#include "pappl/interpose.h"

namespace {

tarnwel::LogRepeats& repeats() {
    static auto* r = new tarnwel::LogRepeats;  // used up to the very end
    return *r;
}

std::string format(const char* message, va_list ap) {
    char text[2048];
    vsnprintf(text, sizeof(text), message, ap);
    return text;
}

// Whether to write `text` from `source` (an object's address, or null for
// the system); writes the count of the message before it first, if any.
bool let_through(pappl_system_t* system, pappl_loglevel_t level, const void* source,
                 const std::string& text) {
    using Log = void (*)(pappl_system_t*, pappl_loglevel_t, const char*, ...);
    static const Log papplLog_ = tarnwel::next_definition<Log>("papplLog");
    char where[48];
    snprintf(where, sizeof(where), "%d %p ", static_cast<int>(level), source);
    const tarnwel::LogRepeats::Decision d =
        repeats().next(where + text, tarnwel::LogRepeats::Clock::now());
    if (d.repeated > 0)
        papplLog_(system, level, "%s", tarnwel::repeated_line(d.repeated).c_str());
    return d.write;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void papplLog(pappl_system_t* system, pappl_loglevel_t level,
                                                     const char* message, ...) {
    using Log = void (*)(pappl_system_t*, pappl_loglevel_t, const char*, ...);
    static const Log pappl = tarnwel::next_definition<Log>("papplLog");
    if (!message || (system && level < papplSystemGetLogLevel(system)))
        return;
    va_list ap;
    va_start(ap, message);
    const std::string text = format(message, ap);
    va_end(ap);
    if (!system || let_through(system, level, nullptr, text))
        pappl(system, level, "%s", text.c_str());
}

__attribute__((visibility("default"))) void papplLogClient(pappl_client_t* client,
                                                           pappl_loglevel_t level,
                                                           const char* message, ...) {
    using Log = void (*)(pappl_client_t*, pappl_loglevel_t, const char*, ...);
    static const Log pappl = tarnwel::next_definition<Log>("papplLogClient");
    pappl_system_t* system = papplClientGetSystem(client);
    if (!client || !message || level < papplSystemGetLogLevel(system))
        return;
    va_list ap;
    va_start(ap, message);
    const std::string text = format(message, ap);
    va_end(ap);
    if (let_through(system, level, client, text))
        pappl(client, level, "%s", text.c_str());
}

__attribute__((visibility("default"))) void papplLogJob(pappl_job_t* job, pappl_loglevel_t level,
                                                        const char* message, ...) {
    using Log = void (*)(pappl_job_t*, pappl_loglevel_t, const char*, ...);
    static const Log pappl = tarnwel::next_definition<Log>("papplLogJob");
    pappl_system_t* system = papplPrinterGetSystem(papplJobGetPrinter(job));
    if (!job || !message || level < papplSystemGetLogLevel(system))
        return;
    va_list ap;
    va_start(ap, message);
    const std::string text = format(message, ap);
    va_end(ap);
    if (let_through(system, level, job, text))
        pappl(job, level, "%s", text.c_str());
}

__attribute__((visibility("default"))) void papplLogPrinter(pappl_printer_t* printer,
                                                            pappl_loglevel_t level,
                                                            const char* message, ...) {
    using Log = void (*)(pappl_printer_t*, pappl_loglevel_t, const char*, ...);
    static const Log pappl = tarnwel::next_definition<Log>("papplLogPrinter");
    pappl_system_t* system = papplPrinterGetSystem(printer);
    if (!printer || !message || level < papplSystemGetLogLevel(system))
        return;
    va_list ap;
    va_start(ap, message);
    const std::string text = format(message, ap);
    va_end(ap);
    if (let_through(system, level, printer, text))
        pappl(printer, level, "%s", text.c_str());
}

}  // extern "C"
