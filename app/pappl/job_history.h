// SPDX-License-Identifier: Apache-2.0
// The history of ended jobs: each printer keeps the ones that ended last, as
// many as its maximum of completed jobs (the server's `job-history`).
#ifndef TARNWEL_APP_PAPPL_JOB_HISTORY_H
#define TARNWEL_APP_PAPPL_JOB_HISTORY_H

#include <pappl/pappl.h>

namespace tarnwel {

// Removes from each printer's history, with their documents, the jobs that
// ended first beyond its maximum (but none that ended in the last two
// seconds). True if any went.
bool trim_job_history(pappl_system_t* system);

// Trims the history now, and once a second in the server's main loop, and
// has the state saved without the jobs that went.
void keep_job_history_trimmed(pappl_system_t* system);

}  // namespace tarnwel

#endif
