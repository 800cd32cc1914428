// FatalStartupError.
#include "net/fatal.h"

#include "platform/console.h"
#include "platform/net.h"
#include "platform/process.h"

void FatalStartupError(const char* message, std::int32_t code) {
    platform::WriteErrCode(message, code);
    platform::WaitForKey();
    platform::NetCleanup();
    platform::EndProcess(-1);
}
