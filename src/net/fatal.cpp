// The end of the process after a failed start-up step of the listener.
#include "net/fatal.h"

#include "platform/console.h"
#include "platform/net.h"
#include "platform/process.h"
#include "session/detailed_log.h"

namespace {

[[noreturn]] void EndStartUp() {
    platform::WaitForKey();
    platform::NetCleanup();
    platform::EndProcess(-1);
}

}  // namespace

void FatalStartupError(const char* message, std::int32_t code) {
    platform::WriteErrCode(message, code);
    EndStartUp();
}

void FatalStartupLine(const char* line) {
    platform::WriteErrLine(line);
    EndStartUp();
}

void FatalBindError(const char* message, std::int32_t code, const platform::NetAddress& address) {
    platform::WriteErrCode(message, code);
    LogCannotListen(address, code);
    EndStartUp();
}
