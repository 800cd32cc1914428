// Process start-up settings and the end of the process on POSIX.
#include "platform/process.h"

#include "platform/console.h"

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void PrepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void EndProcess(int status) {
    FlushOut();
    std::fflush(stderr);
    _exit(status);
}

}  // namespace platform
