// SPDX-License-Identifier: Apache-2.0
// A test fixture, preloaded into the printer application: the first time
// the server asks for its log level, a thread of the fixture logs, a second
// later, one error 2,000 times in a row through papplLog (the program's own logger comes
// first), as a job that fails the same way in a loop would, then a last,
// different message.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pappl/pappl.h>
#include <pthread.h>
#include <unistd.h>

static void* say_again(void* system) {
    // Once the server is up and its log open.
    sleep(1);
    for (int i = 0; i < 2000; i++)
        papplLog((pappl_system_t*)system, PAPPL_LOGLEVEL_ERROR, "Read error in the picture.");
    papplLog((pappl_system_t*)system, PAPPL_LOGLEVEL_ERROR, "Said it all.");
    return NULL;
}

pappl_loglevel_t papplSystemGetLogLevel(pappl_system_t* system) {
    typedef pappl_loglevel_t (*level_fn)(pappl_system_t*);
    static level_fn real;
    static int started;
    if (!real)
        real = (level_fn)dlsym(RTLD_NEXT, "papplSystemGetLogLevel");
    if (system && !__atomic_exchange_n(&started, 1, __ATOMIC_SEQ_CST)) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, say_again, system) == 0)
            pthread_detach(thread);
    }
    return real(system);
}
