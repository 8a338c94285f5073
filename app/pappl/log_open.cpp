// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3.1 moves its log aside at 1 MiB by renaming the file and opening
// it again, and writes "Starting log" as it opens it, from inside the
// rotation and while it holds the rotation's lock. Standard error, a device
// or a pipe cannot be renamed: past 1 MiB the next line waits for ever on
// that lock. Standard error already past 1 MiB (`2>>file`, systemd's
// StandardError=append:) hung the server before it listened, since PAPPL
// opens its log, and writes that line, as it creates the system. Such a log
// is never rotated, from the first time PAPPL opens it. Held by
// AppLog.OnStandardErrorItGrowsPastPapplsRotationAndTheServerAnswers and
// AppLog.StartsWithStandardErrorAlreadyPastTheRotationSize; delete when PAPPL
// rotates only logs it can reopen.
#include <pappl/pappl.h>

#include <atomic>

#include "pappl/interpose.h"
#include "server_settings.h"

extern "C" __attribute__((visibility("default"))) void _papplLogOpen(pappl_system_t* system) {
    using Open = void (*)(pappl_system_t*);
    static const Open papplOwn = tarnwel::next_definition<Open>("_papplLogOpen");
    // The first call comes from papplSystemCreate, before any lock is held;
    // later ones come from within the rotation, which then never happens.
    static std::atomic<bool> first{true};
    if (first.exchange(false) && !tarnwel::server_settings().logRotates)
        papplSystemSetMaxLogSize(system, 0);
    papplOwn(system);
}
