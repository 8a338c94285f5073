// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3.1's subcommands (add, delete, submit, jobs, ...) start a private
// server of their own when they find none running: an administrator whose
// service is stopped, or who runs the command as another user than the
// service's, adds a printer to a server that nobody else sees and that goes
// away with its state. The subcommands here say that no server is running
// instead. Held by AppCommands.WithNoServerRunningTheySayNoneIsRunningAndStartNone
// (tests/test_app_limits.cpp); delete when PAPPL asks before it starts one.
#include <cups/cups.h>

#include <cstdio>

#include "pappl/interpose.h"

extern "C" __attribute__((visibility("default"))) http_t* _papplMainloopConnect(
    const char* base_name, bool /*auto_start*/) {
    using Connect = http_t* (*)(const char*, bool);
    static const Connect pappl = tarnwel::next_definition<Connect>("_papplMainloopConnect");
    http_t* http = pappl(base_name, false);
    if (!http)
        fprintf(stderr,
                "%s: No server is running for this user or root (its control socket is not "
                "there); start the tarnwel-printer-app service, or \"%s server\".\n",
                base_name, base_name);
    return http;
}
