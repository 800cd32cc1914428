// Resource errors on Windows: system error codes.
#include "platform/resource_error.h"

#include <windows.h>

namespace platform {

int LastFileError() { return static_cast<int>(GetLastError()); }

bool IsResourceError(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: return true;
        default: return false;
    }
}

}  // namespace platform
