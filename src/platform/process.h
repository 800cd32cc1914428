// Process-wide settings and the way the process ends.
#pragma once

namespace platform {

// Start-up of the process: a write to a closed connection must not end it, and
// every open connection needs a descriptor, so the soft limit is raised to the hard one.
void PrepareProcess();

// Writes out all buffered console output and ends the process at once, without
// running the destructors that running session threads may still be using.
[[noreturn]] void EndProcess(int status);

}  // namespace platform
