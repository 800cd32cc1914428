// The account the process runs as.
#include "platform/process_user.h"

#include <windows.h>

namespace platform {

std::string ProcessUserName() {
    char name[257];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

}  // namespace platform
