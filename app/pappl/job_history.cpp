// SPDX-License-Identifier: Apache-2.0
// The history of ended jobs keeps the newest `job-history` of each printer,
// however busy the server. PAPPL 1.3.1 trims it (papplSystemCleanJobs) only
// a minute after a job ended and only of jobs that ended over a minute ago;
// it walks the ended jobs newest first and stops at the first younger one.
// So on a server where jobs keep ending the history only grows, and after a
// quiet minute the oldest are the ones kept.
//
// Here PAPPL's own trim runs, when a printer keeps more than its history,
// before each new job is made (so the history never holds more than its
// size and the jobs that were active) and once a second (for the jobs that
// end after the last one was made), with its walk turned round (oldest first, the next one always
// the oldest left) and every ended job old enough to go: the stand-ins below
// change libcups's array walk and the clock for PAPPL's trim only, on the
// thread running it (AppJobHistory.AFlowOfJobsWithoutPauseKeepsTheNewestOnes).
#include "pappl/job_history.h"

#include <cups/array.h>

#include <ctime>

#include "pappl/interpose.h"

namespace {

// Set while PAPPL trims the history on this thread.
thread_local bool trimming = false;
// The array PAPPL's trim walks (a printer's ended jobs), and the job it was
// last given.
thread_local cups_array_t* walked = nullptr;
thread_local void* given = nullptr;

bool too_many_ended_jobs(pappl_system_t* system) {
    bool over = false;
    papplSystemIteratePrinters(
        system,
        [](pappl_printer_t* printer, void* data) {
            if (papplPrinterGetNumberOfCompletedJobs(printer) >
                papplPrinterGetMaxCompletedJobs(printer))
                *static_cast<bool*>(data) = true;
        },
        &over);
    return over;
}

bool trim_on_time(pappl_system_t* system, void*) {
    tarnwel::trim_job_history_if_over(system);
    return true;
}

}  // namespace

namespace tarnwel {

void trim_job_history(pappl_system_t* system) {
    trimming = true;
    papplSystemCleanJobs(system);
    trimming = false;
    walked = nullptr;
    given = nullptr;
}

void trim_job_history_if_over(pappl_system_t* system) {
    if (too_many_ended_jobs(system))
        trim_job_history(system);
}

void keep_job_history_trimmed(pappl_system_t* system) {
    papplSystemAddTimerCallback(system, 0, 1, trim_on_time, nullptr);
}

}  // namespace tarnwel

// The trim's walk begins with the oldest ended job (PAPPL's list runs
// newest first)...
extern "C" __attribute__((visibility("default"))) void* cupsArrayFirst(cups_array_t* a) {
    using First = void* (*)(cups_array_t*);
    static const First cups = tarnwel::next_definition<First>("cupsArrayFirst");
    if (!trimming)
        return cups(a);
    walked = a;
    given = cupsArrayLast(a);
    return given;
}

// ... and goes on with the oldest one left: the one before went, or the
// walk ends there.
extern "C" __attribute__((visibility("default"))) void* cupsArrayNext(cups_array_t* a) {
    using Next = void* (*)(cups_array_t*);
    static const Next cups = tarnwel::next_definition<Next>("cupsArrayNext");
    if (!trimming || a != walked)
        return cups(a);
    void* oldest = cupsArrayLast(a);
    if (oldest == given)
        return nullptr;
    given = oldest;
    return given;
}

// Every ended job is old enough to go for the trim: how many go is the
// history's size alone.
extern "C" __attribute__((visibility("default"))) time_t time(time_t* t) {
    using Time = time_t (*)(time_t*);
    static const Time libc = tarnwel::next_definition<Time>("time");
    const time_t now = libc(t);
    return trimming ? now + 86400 : now;
}
