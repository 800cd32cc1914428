// The user the process runs as, for console lines that say who must be let at a file.
#pragma once
#include <string>

namespace platform {

// POSIX: the name of the process's effective user (its number when it has no
// name); Windows: the account's name; "" when it cannot be told.
std::string ProcessUserName();

}  // namespace platform
