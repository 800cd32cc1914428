// Mailbox names and store paths.
#include "store/mailbox_name.h"

#include <cstring>

#include "platform/fs.h"
#include "base/limits.h"

namespace {
constexpr const char kPasswordFile[] = "password.inf";
constexpr const char kNewPasswordFile[] = "password.new";
// FormMailboxPath reserves room for kPasswordFile alone, so a longer kNewPasswordFile could fail
// to fit in a mailbox it accepted.
static_assert(sizeof kNewPasswordFile <= sizeof kPasswordFile);
}  // namespace

const char* StoreRoot(const char* main_path) {
    static const char kRoot[] = {platform::kPathSeparator, '\0'};
    return main_path[0] != '\0' ? main_path : kRoot;
}

bool IsMailboxName(const char* name, std::size_t length) {
    if (length == 0) return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        // Both separators are refused on every platform, and a NUL would end the C path early and
        // name another directory.
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return platform::IsPortableFileName(name, length);
}

bool JoinPath(char* path, const char* directory, const char* name, std::size_t name_length) {
    std::size_t directory_length = std::strlen(directory);
    // A directory of 200 characters takes a name of 58 (200 + 1 + 58 = 259); one of 59 is refused.
    if (directory_length + 1 + name_length > limits::kMaxPath) {
        path[0] = '\0';
        return false;
    }
    // memmove lets path and directory be the same buffer; name must lie outside path, which is
    // overwritten before name is copied.
    std::memmove(path, directory, directory_length);
    path[directory_length] = platform::kPathSeparator;
    std::memcpy(path + directory_length + 1, name, name_length);
    path[directory_length + 1 + name_length] = '\0';
    return true;
}

bool JoinPath(char* path, const char* directory, const char* name) {
    return JoinPath(path, directory, name, std::strlen(name));
}

bool FormPasswordPath(char* path, const char* main_path, const char* name, std::size_t length) {
    char mailbox[limits::kPathSize];
    return FormMailboxPath(mailbox, main_path, name, length) && JoinPath(path, mailbox, kPasswordFile);
}

bool FormNewPasswordPath(char* path, const char* main_path, const char* name, std::size_t length) {
    char mailbox[limits::kPathSize];
    return FormMailboxPath(mailbox, main_path, name, length) && JoinPath(path, mailbox, kNewPasswordFile);
}

// A separator and password.inf take 13 characters, so a mailbox path of 246 passes and 247 fails.
// On false, path may be untouched, empty or filled.
bool FormMailboxPath(char* path, const char* main_path, const char* name, std::size_t length) {
    if (!IsMailboxName(name, length)) return false;
    if (!JoinPath(path, main_path, name, length)) return false;
    // A mailbox whose password file could not be named is no mailbox at all.
    return std::strlen(path) + 1 + sizeof kPasswordFile - 1 <= limits::kMaxPath;
}
