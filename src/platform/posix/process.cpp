// Process start-up settings and the end of the process on POSIX.
#include "platform/process.h"

#include "platform/console.h"

#include <csignal>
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

void TakeTerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every later thread inherits the mask
    std::thread(WaitForTermination, signals).detach();
}

}  // namespace

void PrepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    TakeTerminationSignals();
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
