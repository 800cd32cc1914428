// The effective user's name from the user database.
#include "platform/process_user.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::string ProcessUserName() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry;
    passwd* found = nullptr;
    uid_t user = geteuid();
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(user);  // a user without a name is still one the operator can look for
}

}  // namespace platform
