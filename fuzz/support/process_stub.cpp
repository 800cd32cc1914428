// The process layer for the fuzzers: the end of the process becomes an exception,
// so that code which would end the program (the console at the end of its input)
// can run many times in one fuzzing process.
#include "platform/process.h"

#include <csignal>
#include <cstdio>

#include "scratch.h"

namespace platform {

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

void EndProcess(int status) {
    std::fflush(stdout);
    throw fuzzing::ProcessEnded{status};
}

}  // namespace platform
