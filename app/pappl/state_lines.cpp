// SPDX-License-Identifier: Apache-2.0
#include "pappl/state_lines.h"

#include <cups/file.h>

#include <string>

#include "pappl/interpose.h"
#include "state_records.h"

namespace tarnwel {

namespace {
thread_local int savingState = 0;
}  // namespace

StateLinesGuard::StateLinesGuard() {
    savingState++;
}
StateLinesGuard::~StateLinesGuard() {
    savingState--;
}

}  // namespace tarnwel

extern "C" {

// A "Directive value" line: the value stays on its line.
__attribute__((visibility("default"))) ssize_t cupsFilePutConf(cups_file_t* fp,
                                                               const char* directive,
                                                               const char* value) {
    using PutConf = ssize_t (*)(cups_file_t*, const char*, const char*);
    static const PutConf libcupsOwn = tarnwel::next_definition<PutConf>("cupsFilePutConf");
    if (!tarnwel::savingState || !value)
        return libcupsOwn(fp, directive, value);
    const std::string safe = tarnwel::state_safe(value);
    return libcupsOwn(fp, directive, safe.c_str());
}

// PAPPL writes each quoted value (a job's name and user, a printer's device
// and name, ...) with this; the quotes and line ends around them it writes
// otherwise.
__attribute__((visibility("default"))) ssize_t cupsFileWrite(cups_file_t* fp, const char* buf,
                                                             size_t bytes) {
    using Write = ssize_t (*)(cups_file_t*, const char*, size_t);
    static const Write libcupsOwn = tarnwel::next_definition<Write>("cupsFileWrite");
    if (!tarnwel::savingState || !buf)
        return libcupsOwn(fp, buf, bytes);
    const std::string safe = tarnwel::state_safe(std::string(buf, bytes));
    return libcupsOwn(fp, safe.data(), bytes);
}

}  // extern "C"
