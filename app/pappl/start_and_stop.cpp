// SPDX-License-Identifier: Apache-2.0
// The server's start and stop, where PAPPL 1.3.1 falls short.
//
// At the start, PAPPL looks for jobs to print only when something happens to
// one (a new job, a release): the jobs of the saved state that were waiting
// (their server stopped or ended before it printed them) wait for ever. Each
// printer is looked at once the server runs.
//
// PAPPL stops, on SIGTERM or when it is told to, only once no job of any
// printer waits: a job held until released, or one waiting for its turn,
// holds the stop back for a minute, whatever systemd or an administrator
// expects. The jobs that are not printing need no waiting: they are in the
// saved state and wait for the next start. So once the stop is asked for,
// the server waits for the jobs printing at that moment (up to kGrace),
// saves its state and ends; with no job at all, PAPPL's own stop runs as
// before.
//
// Held by AppShutdown.* (tests/test_app_limits.cpp); delete when PAPPL looks
// for waiting jobs as it starts, and stops with waiting jobs.
#include <pappl/pappl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pappl/interpose.h"
#include "state.h"

// PAPPL 1.3.1's own look for a printer's next job to print.
extern "C" void _papplPrinterCheckJobs(pappl_printer_t* printer);

namespace {

using Clock = std::chrono::steady_clock;

// How long jobs that are printing when the stop is asked for may take.
constexpr std::chrono::seconds kGrace(10);

std::atomic<bool> stopAsked{false};
// PAPPL's run has ended (and with it any need to watch).
std::atomic<bool> runEnded{false};
// SIGTERM or SIGINT came (PAPPL keeps that to itself), and PAPPL's own
// handler of them.
std::atomic<sighandler_t> papplOnTerm{nullptr};

void on_term(int sig) {
    stopAsked = true;
    if (sighandler_t pappl = papplOnTerm.load())
        pappl(sig);
}

struct Jobs {
    int waiting = 0;
    int printing = 0;
};

Jobs count_jobs(pappl_system_t* system) {
    Jobs jobs;
    papplSystemIteratePrinters(
        system,
        [](pappl_printer_t* printer, void* data) {
            auto* j = static_cast<Jobs*>(data);
            j->waiting += papplPrinterGetNumberOfActiveJobs(printer);
            papplPrinterIterateActiveJobs(
                printer,
                [](pappl_job_t* job, void* d) {
                    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING)
                        static_cast<Jobs*>(d)->printing++;
                },
                j, 1, 0);
        },
        &jobs);
    return jobs;
}

// The waiting jobs of the saved state start once the server runs; once a
// stop is asked for: the server's end, unless no job is left (PAPPL then
// stops by itself).
void start_then_watch_for_stop(pappl_system_t* system) {
    // (PAPPL says a system that is not yet running is shut down.)
    while (!runEnded && !papplSystemIsRunning(system))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!runEnded)
        papplSystemIteratePrinters(
            system, [](pappl_printer_t* printer, void*) { _papplPrinterCheckJobs(printer); },
            nullptr);
    while (!stopAsked && !runEnded && !papplSystemIsShutdown(system))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point until = Clock::now() + kGrace;
    Jobs jobs;
    for (;;) {
        if (runEnded)
            return;
        jobs = count_jobs(system);
        if (jobs.waiting == 0)
            return;
        if (jobs.printing == 0 || Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    papplLog(system, PAPPL_LOGLEVEL_INFO,
             "Stopping with %d jobs not yet printed (%d of them printing); they wait for the "
             "next start.",
             jobs.waiting, jobs.printing);
    tarnwel::save_kept_state(system);
    _exit(0);
}

}  // namespace

extern "C" {

// PAPPL's handlers of SIGTERM and SIGINT, set as its system starts, are
// called from the program's own.
__attribute__((visibility("default"))) sighandler_t signal(int sig, sighandler_t handler) {
    using Signal = sighandler_t (*)(int, sighandler_t);
    static const Signal libc = tarnwel::next_definition<Signal>("signal");
    if ((sig == SIGTERM || sig == SIGINT) && handler != SIG_IGN && handler != SIG_DFL &&
        handler != on_term) {
        papplOnTerm = handler;
        return libc(sig, on_term);
    }
    return libc(sig, handler);
}

__attribute__((visibility("default"))) void papplSystemRun(pappl_system_t* system) {
    using Run = void (*)(pappl_system_t*);
    static const Run pappl = tarnwel::next_definition<Run>("papplSystemRun");
    std::thread watcher(start_then_watch_for_stop, system);
    pappl(system);
    runEnded = true;
    watcher.join();
}

}  // extern "C"
