// SPDX-License-Identifier: Apache-2.0
// The history of ended jobs keeps the `job-history` of each printer that
// ended last, however busy the server. PAPPL 1.3.1 trims it
// (papplSystemCleanJobs) only a minute after a job ended and only of jobs
// that ended over a minute ago; it walks the ended jobs by number, newest
// first, and stops at the first younger one. So on a server where jobs keep
// ending the history only grows, and after a quiet minute the oldest are
// the ones kept.
//
// Here PAPPL's own trim runs once a second when a printer keeps more than
// its history, with its walk in the order the jobs ended (the one that ended
// first, first) and with a job old enough to go two seconds after it ended:
// a request still reading a job that just ended (its client asking how it
// ended, a web page) is done with it long before. The stand-ins below change
// libcups's array walk and the clock for PAPPL's trim only, on the thread
// running it (AppJobHistory.AFlowOfJobsWithoutPauseKeepsTheNewestOnes).
// PAPPL's walk also counts the documents it keeps of ended jobs; the server
// keeps none (papplPrinterSetMaxPreservedJobs is never called).
#include "pappl/job_history.h"

#include <cups/array.h>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <vector>

#include "pappl/interpose.h"

extern "C" void _papplSystemConfigChanged(pappl_system_t* system);

namespace {

// How long a job that ended stays whatever the history's size, in seconds:
// PAPPL keeps it for 60.
constexpr time_t kGraceSeconds = 2;

// Set while PAPPL trims the history on this thread.
thread_local bool trimming = false;
// The jobs of the array PAPPL's trim walks (a printer's ended jobs) in the
// order they ended, and how far the walk has gone.
thread_local cups_array_t* walked = nullptr;
thread_local std::vector<void*> byEnd;
thread_local size_t next = 0;

// The ended jobs of all printers, and whether a printer keeps too many.
int ended_jobs(pappl_system_t* system, bool& over) {
    struct Count {
        int jobs = 0;
        bool over = false;
    } count;
    papplSystemIteratePrinters(
        system,
        [](pappl_printer_t* printer, void* data) {
            Count& c = *static_cast<Count*>(data);
            const int jobs = papplPrinterGetNumberOfCompletedJobs(printer);
            c.jobs += jobs;
            c.over = c.over || jobs > papplPrinterGetMaxCompletedJobs(printer);
        },
        &count);
    over = count.over;
    return count.jobs;
}

// Jobs went before the server ran, when PAPPL saves no state.
bool trimmedBeforeTheRun = false;

bool trim_on_time(pappl_system_t* system, void*) {
    // The state is saved without the jobs that went.
    if (tarnwel::trim_job_history(system) || trimmedBeforeTheRun)
        _papplSystemConfigChanged(system);
    trimmedBeforeTheRun = false;
    return true;
}

}  // namespace

namespace tarnwel {

bool trim_job_history(pappl_system_t* system) {
    bool over = false;
    const int before = ended_jobs(system, over);
    if (!over)
        return false;
    trimming = true;
    papplSystemCleanJobs(system);
    trimming = false;
    walked = nullptr;
    byEnd.clear();
    return ended_jobs(system, over) != before;
}

void keep_job_history_trimmed(pappl_system_t* system) {
    trimmedBeforeTheRun = trim_job_history(system);
    papplSystemAddTimerCallback(system, 0, 1, trim_on_time, nullptr);
}

}  // namespace tarnwel

// The trim's walk begins with the job that ended first (PAPPL's list runs by
// number, newest first; a job whose end is not known comes last, as PAPPL
// never lets one go)...
extern "C" __attribute__((visibility("default"))) void* cupsArrayFirst(cups_array_t* a) {
    using First = void* (*)(cups_array_t*);
    static const First cups = tarnwel::next_definition<First>("cupsArrayFirst");
    if (!trimming)
        return cups(a);
    walked = a;
    byEnd.clear();
    for (int i = 0; i < cupsArrayCount(a); i++)
        byEnd.push_back(cupsArrayIndex(a, i));
    const auto key = [](void* job) {
        const time_t ended = papplJobGetTimeCompleted(static_cast<pappl_job_t*>(job));
        return std::make_tuple(ended == 0, ended, papplJobGetID(static_cast<pappl_job_t*>(job)));
    };
    std::sort(byEnd.begin(), byEnd.end(), [&](void* x, void* y) { return key(x) < key(y); });
    next = 0;
    return next < byEnd.size() ? byEnd[next++] : nullptr;
}

// ... and goes on in that order (a job that went is behind the walk).
extern "C" __attribute__((visibility("default"))) void* cupsArrayNext(cups_array_t* a) {
    using Next = void* (*)(cups_array_t*);
    static const Next cups = tarnwel::next_definition<Next>("cupsArrayNext");
    if (!trimming || a != walked)
        return cups(a);
    return next < byEnd.size() ? byEnd[next++] : nullptr;
}

// For the trim, a job is old enough to go kGraceSeconds after it ended
// (PAPPL's trim lets those go that ended over 60 seconds ago).
extern "C" __attribute__((visibility("default"))) time_t time(time_t* t) {
    using Time = time_t (*)(time_t*);
    static const Time libc = tarnwel::next_definition<Time>("time");
    const time_t now = libc(t);
    return trimming ? now + 60 - kGraceSeconds : now;
}
