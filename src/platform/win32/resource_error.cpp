// Resource errors on Windows: system error codes.
#include "platform/resource_error.h"

#include <windows.h>

namespace platform {

int LastFileError() { return static_cast<int>(GetLastError()); }

bool IsResourceError(int code) {
    return code == static_cast<int>(ERROR_TOO_MANY_OPEN_FILES) || code == static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace platform
