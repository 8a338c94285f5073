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

// The message to write, formatted, from `source` (an object's address, or
// null for the system) into `text`; false when it is not to be written (below
// the system's log level, or said again). Writes the count of the message
// before it first, if any.
bool to_write(pappl_system_t* system, pappl_loglevel_t level, const void* source,
              const char* message, va_list ap, std::string& text) {
    using Log = void (*)(pappl_system_t*, pappl_loglevel_t, const char*, ...);
    static const Log papplLog_ = tarnwel::next_definition<Log>("papplLog");
    if (!message || (system && level < papplSystemGetLogLevel(system)))
        return false;
    char formatted[2048];
    vsnprintf(formatted, sizeof(formatted), message, ap);
    text = formatted;
    if (!system)
        return true;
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

// Each of PAPPL's loggers: the message formatted here, and written through
// PAPPL's own with "%s" when it is to be.
#define TARNWEL_LOGGER(Name, Object, SystemOf)                                              \
    __attribute__((visibility("default"))) void Name(Object object, pappl_loglevel_t level, \
                                                     const char* message, ...) {            \
        using Log = void (*)(Object, pappl_loglevel_t, const char*, ...);                   \
        static const Log pappl = tarnwel::next_definition<Log>(#Name);                      \
        std::string text;                                                                   \
        va_list ap;                                                                         \
        va_start(ap, message);                                                              \
        const bool write = object && to_write(SystemOf, level, object, message, ap, text);  \
        va_end(ap);                                                                         \
        if (write)                                                                          \
            pappl(object, level, "%s", text.c_str());                                       \
    }

TARNWEL_LOGGER(papplLogClient, pappl_client_t*, papplClientGetSystem(object))
TARNWEL_LOGGER(papplLogJob, pappl_job_t*, papplPrinterGetSystem(papplJobGetPrinter(object)))
TARNWEL_LOGGER(papplLogPrinter, pappl_printer_t*, papplPrinterGetSystem(object))

#undef TARNWEL_LOGGER

// The system's logger takes a null system (its messages then go to standard
// error) and counts the system's messages as from no object.
__attribute__((visibility("default"))) void papplLog(pappl_system_t* system, pappl_loglevel_t level,
                                                     const char* message, ...) {
    using Log = void (*)(pappl_system_t*, pappl_loglevel_t, const char*, ...);
    static const Log pappl = tarnwel::next_definition<Log>("papplLog");
    std::string text;
    va_list ap;
    va_start(ap, message);
    const bool write = to_write(system, level, nullptr, message, ap, text);
    va_end(ap);
    if (write)
        pappl(system, level, "%s", text.c_str());
}

}  // extern "C"
