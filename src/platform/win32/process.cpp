// Process start-up settings and the end of the process on Windows.
#include "platform/process.h"

#include "platform/console.h"
#include "platform/service.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <windows.h>

namespace platform {

// The standard streams carry bytes as they are: the console lines end in a line
// feed alone, as everywhere (the Windows console starts a new line on it), and
// operator input keeps every byte, Ctrl-Z included (carriage returns are white
// space to the console's reader). A write to a closed connection fails and
// raises nothing, so there is no signal to ignore; sockets need no descriptor limit.
namespace {

// Runs on a thread of its own that Windows starts for the event; the process
// ends here, after the work before the end, so Windows' own end never comes.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) EndProcess(0);
    return FALSE;
}

}  // namespace

void PrepareProcess() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // A service has no standard streams (their descriptors are negative).
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
    }
    // No "abort, retry, ignore" box for a missing medium, and no crash dialogue
    // that would hold the process when nobody is at the console.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void EndProcess(int status) {
    RunBeforeEnd();
    FlushOut();
    std::fflush(stderr);
    ReportServiceEnd(status);  // once everything is written: the manager may end the process at once
    _exit(status);
}

}  // namespace platform
