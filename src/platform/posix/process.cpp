// Process start-up settings and the end of the process on POSIX.
#include "platform/process.h"

#include "platform/console.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <thread>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

// SIGINT and SIGTERM are taken by one thread of their own, so that no thread is
// interrupted in the middle of its work and the end can wait for the sessions.
// The process then ends by the signal itself, as it would have without the wait:
// a shell running it from a script stops there on Ctrl-C, and a supervisor sees
// the stop it asked for.
void WaitForTermination(sigset_t signals) {
    int taken = 0;
    while (sigwait(&signals, &taken) != 0) {}
    RunBeforeEnd();
    FlushOut();
    std::fflush(stderr);
    std::signal(taken, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, taken);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(taken);
    _exit(128 + taken);
}

// SIGHUP asks for the settings to be read again, never for the end: a thread of
// its own takes it, so that a reload never holds up the end.
[[noreturn]] void WaitForReloads(sigset_t signals) {
    for (;;) {
        int taken = 0;
        if (sigwait(&signals, &taken) == 0) RunReload();
    }
}

sigset_t SignalSet(std::initializer_list<int> numbers) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : numbers) sigaddset(&signals, number);
    return signals;
}

void TakeSignals() {
    sigset_t taken = SignalSet({SIGINT, SIGTERM, SIGHUP});
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);  // every later thread inherits the mask
    std::thread(WaitForTermination, SignalSet({SIGINT, SIGTERM})).detach();
    std::thread(WaitForReloads, SignalSet({SIGHUP})).detach();
}

}  // namespace

void PrepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    TakeSignals();
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void EndProcess(int status) {
    RunBeforeEnd();
    FlushOut();
    std::fflush(stderr);
    _exit(status);
}

}  // namespace platform
