// Process-wide settings and the way the process ends.
#pragma once

namespace platform {

// Start-up of the process: a write to a closed connection must not end it, and
// every open connection needs a descriptor, so the soft limit is raised to the hard one.
void PrepareProcess();

// Writes out all buffered console output and ends the process at once, without
// running the destructors that running session threads may still be using. The
// work set with SetBeforeEnd runs first.
[[noreturn]] void EndProcess(int status);

// Work that must be done before the process ends, whichever way it ends: by
// EndProcess, or by a request to terminate (SIGINT, SIGTERM; on Windows Ctrl-C,
// Ctrl-Break and closing the console), which then ends the process with status 0.
void SetBeforeEnd(void (*work)());
// Runs that work once; a call while it runs waits for it, later calls return at once.
void RunBeforeEnd();

// The work a request to read the settings again does: SIGHUP on POSIX, the
// service's paramchange control on Windows. Such a request never ends the
// process; before SetReload it is ignored.
void SetReload(void (*reload)());
// Runs that work, one request at a time, on the calling thread.
void RunReload();

}  // namespace platform
