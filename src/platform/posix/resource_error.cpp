// Resource errors on POSIX: errno values.
#include "platform/resource_error.h"

#include <cerrno>

namespace platform {

int LastFileError() { return errno; }

bool IsResourceError(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

}  // namespace platform
