// The service actions on POSIX: none; systemd runs the server through its unit.
#include "platform/service.h"

#include "platform/console.h"

namespace platform {

namespace {

int NotHere() {
    WriteErrLine(
        "pop3server: --service is for Windows; on this system run the server as a "
        "systemd service (systemctl enable --now pop3server)");
    return 2;
}

}  // namespace

int InstallService(const char*) { return NotHere(); }
int RemoveService() { return NotHere(); }
int RunService(const char*, int (*)()) { return NotHere(); }
void ReportServiceEnd(int) {}

}  // namespace platform
