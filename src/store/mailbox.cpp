// Mailboxes and their passwords.
#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "base/server_config.h"
#include "store/mailbox_name.h"
#include "store/password.h"

bool ServerConfig::MailboxExists(const char* name, std::size_t length) const {
    char path[limits::kPathSize];
    if (!FormMailboxPath(path, MainPath, name, length)) return false;
    bool exists = platform::IsEnterableDirectory(path);
    if (!platform::IsEnterableDirectory(StoreRoot(MainPath))) {
        platform::WriteOut("MainPath not found.\n");
        platform::FlushOut();
        return false;
    }
    return exists;
}

void ServerConfig::ReadPassword(const char* name, std::size_t length, char* password) const {
    password[0] = '\0';
    char path[limits::kPathSize];
    if (!FormPasswordPath(path, MainPath, name, length)) return;
    char text[limits::kPasswordFileRead];
    if (platform::ReadSmallTextFile(path, text, sizeof text, false) < 0) return;
    FirstPasswordWord(text, password);
}

void ServerConfig::WritePassword(const char* name, std::size_t length, const char* password) const {
    char path[limits::kPathSize];
    if (!FormPasswordPath(path, MainPath, name, length)) return;
    // Creating the file never creates its directory, so a missing mailbox gets
    // nothing; a failure is not reported.
    platform::WritePrivateFile(path, password, std::strlen(password));
}
