// SPDX-License-Identifier: Apache-2.0
// The history of ended jobs: each printer keeps its newest ones, as many as
// its maximum of completed jobs (the server's `job-history`).
#ifndef TARNWEL_APP_PAPPL_JOB_HISTORY_H
#define TARNWEL_APP_PAPPL_JOB_HISTORY_H

#include <pappl/pappl.h>

namespace tarnwel {

// Removes from each printer's history its oldest ended jobs beyond its
// maximum, with their documents, now.
void trim_job_history(pappl_system_t* system);

// Trims the history if a printer keeps more than its maximum (the server
// makes a job: no PAPPL lock may be held).
void trim_job_history_if_over(pappl_system_t* system);

// Trims the history once a second, in the server's main loop, whenever a
// printer keeps more than its maximum.
void keep_job_history_trimmed(pappl_system_t* system);

}  // namespace tarnwel

#endif
