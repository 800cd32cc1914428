// Mailboxes and their passwords.
#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "base/server_config.h"
#include "base/settings.h"
#include "platform/wipe.h"
#include "store/credentials.h"
#include "store/listing_failure.h"
#include "store/mailbox_name.h"
#include "store/password.h"

namespace {

// A password file that is there but does not open is never taken for "no password":
// the right password would be called wrong.
PasswordRead PasswordOpenFailure() {
    platform::OpenError error = platform::LastOpenError();
    switch (error.Kind) {
        case platform::OpenFailure::NoFile: return PasswordRead{PasswordState::None, 0};
        case platform::OpenFailure::Temporary: return PasswordRead{PasswordState::Temporary, error.Code};
        case platform::OpenFailure::Unreadable: break;
    }
    return PasswordRead{PasswordState::Unreadable, error.Code};
}

}  // namespace

bool ServerConfig::MailboxExists(const char* name, std::size_t length) const {
    char path[limits::kPathSize];
    if (!FormMailboxPath(path, MainPath, name, length)) return false;
    int error = platform::EnterDirectoryError(path);
    // A mailbox that can be entered lies in a store that can: the store itself
    // is looked at only when the mailbox cannot be.
    if (error != 0 && !platform::IsEnterableDirectory(StoreRoot(MainPath))) {
        platform::WriteOut("MainPath not found.\n");
        platform::FlushOut();
        return false;
    }
    // A mailbox that another user made (adduser run as root, say) is there for
    // the operator to mend, though no client may be told more than "no mailbox".
    ReportMailboxAccessFailure(name, length, "entered", error);
    return error == 0;
}

PasswordRead ServerConfig::ReadPassword(const char* name, std::size_t length, char* password) const {
    password[0] = '\0';
    char path[limits::kPathSize];
    if (!FormPasswordPath(path, MainPath, name, length)) return PasswordRead{PasswordState::None, 0};
    char text[limits::kPasswordFileRead];
    // A link or anything but a regular file gives no password (and is never read).
    // It is read at every login, through the descriptor it was opened by and
    // examined through, so a password replaced from another machine holds at once.
    if (platform::ReadSmallTextFile(path, text, sizeof text, false) < 0) return PasswordOpenFailure();
    FirstPasswordWord(text, password);
    platform::WipeSecret(text, sizeof text);
    return PasswordRead{password[0] != '\0' ? PasswordState::Found : PasswordState::None, 0};
}

// Stored as password_scheme says. Written beside password.inf and renamed over
// it: a link there is replaced, never written through, and a crash leaves the
// old password or the new one.
bool ServerConfig::WritePassword(const char* name, std::size_t length, const char* password) const {
    char path[limits::kPathSize];
    char new_path[limits::kPathSize];
    if (!FormPasswordPath(path, MainPath, name, length) || !FormNewPasswordPath(new_path, MainPath, name, length))
        return false;
    char word[limits::kPasswordSize];
    if (!MakeStoredPassword(SettingText(SettingId::PasswordScheme), password, word)) return false;
    // Creating the file never creates its directory, so a missing mailbox gets
    // nothing.
    bool written = platform::ReplacePrivateFile(path, new_path, word, std::strlen(word));
    platform::WipeSecret(word, sizeof word);
    return written;
}
