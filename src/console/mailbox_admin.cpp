// The console's mailbox commands: list, create and delete mailbox directories,
// show and set passwords.
#include "console/mailbox_admin.h"

#include <cstring>
#include <vector>

#include "console/console_output.h"
#include "platform/fs.h"
#include "base/limits.h"
#include "base/server_config.h"
#include "platform/wipe.h"
#include "store/credentials.h"
#include "store/listing_failure.h"
#include "store/mailbox_locks.h"
#include "store/mailbox_name.h"

namespace {

// "The mailbox "<name>" was successfully <done>." after a line break.
void ReportMailboxDone(const char* name, const char* done) {
    LineBreak();
    WriteText("The mailbox \"");
    WriteText(name);
    WriteText("\" was successfully ");
    WriteText(done);
    WriteLine(".");
}

// Only the directory attribute: hidden and read-only mailboxes still work, but
// the listing leaves them out.
bool IsListedMailbox(const platform::DirectoryEntry& entry) {
    return entry.IsPlainDirectory() && entry.Name != "." && entry.Name != "..";
}

}  // namespace

int ServerConfig::ListMailboxes() const {
    std::vector<platform::DirectoryEntry> entries;
    int error = platform::ListDirectory(StoreRoot(MainPath), &entries);
    if (error != 0) {
        ReportListingFailure(error);
        return -1;
    }
    // Each mailbox but the listing's first entry comes after a line break; as "."
    // is listed first, the names follow an empty line, one name a line.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!IsListedMailbox(entries[i])) continue;
        if (i > 0) LineBreak();
        WriteText(entries[i].Name.c_str());
    }
    LineBreak();
    return 0;
}

int ServerConfig::CreateMailbox(const char* name) const {
    char mailbox[limits::kPathSize];
    if (!FormMailboxPath(mailbox, MainPath, name, std::strlen(name)) || !platform::MakeDirectory(mailbox)) {
        WriteLine("The new mailbox was not created.");
        return -1;
    }
    ReportMailboxDone(name, "created");
    return 0;
}

int ServerConfig::DeleteMailbox(const char* name) const {
    std::size_t length = std::strlen(name);
    char mailbox[limits::kPathSize];
    if (!IsMailboxName(name, length) || !JoinPath(mailbox, MainPath, name, length)) {
        WriteLine("The mailbox was not deleted.");
        return -1;
    }
    // A linked mailbox is the operator's alias of a directory that may lie
    // anywhere: nothing is removed through it.
    if (platform::IsLink(mailbox)) {
        WriteText("The mailbox was not deleted: \"");
        WriteText(name);
        WriteLine("\" is a link.");
        return -1;
    }
    // A session of any server on the store may have the mailbox open: nothing
    // is removed under it. The lock file goes last, once the hold is given up.
    MailboxHold hold;
    if (platform::IsEnterableDirectory(mailbox)) {
        MailboxHold::Outcome outcome = hold.Take(MainPath, name, length);
        if (outcome != MailboxHold::kHeld) {
            if (outcome == MailboxHold::kLocked) {
                WriteText("The mailbox was not deleted: \"");
                WriteText(name);
                WriteLine("\" is in use.");
            } else {
                WriteLine("The mailbox was not deleted.");  // why is on standard error already
            }
            return -1;
        }
    }
    // Every entry is removed as a file; what is not a file (a sub-directory) or
    // cannot be removed stays, and that is not reported.
    if (int error = platform::RemoveFilesOfDirectory(mailbox, kMailboxLockFile); error != 0) {
        ReportListingFailure(error);
        return -1;
    }
    hold.Release();
    char lock_file[limits::kPathSize];
    if (JoinPath(lock_file, mailbox, kMailboxLockFile)) platform::RemoveFile(lock_file);
    LineBreak();
    if (!platform::RemoveEmptyDirectory(mailbox)) {
        WriteLine("The mailbox was not deleted.");
        return -1;
    }
    ReportMailboxDone(name, "deleted");
    return 0;
}

bool ServerConfig::ChangePassword(const char* name, const char* password) const {
    bool written = WritePassword(name, std::strlen(name), password);
    // Confirmed whatever became of the file: a missing mailbox simply gets none.
    WriteText("The new password for the user \"");
    WriteText(name);
    WriteText("\" is: ");
    WriteLine(password);
    return written;
}

// A hash is no password to show: only that there is one.
void ShowPassword(const ServerConfig& config, const char* name) {
    char password[limits::kPasswordSize];
    config.ReadPassword(name, std::strlen(name), password);
    if (IsHashedPassword(password)) {
        WriteText("The password of ");
        WriteText(name);
        WriteLine(" is stored as a hash.");
    } else {
        WriteText("The password for the user \"");
        WriteText(name);
        WriteText("\" is: ");
        WriteLine(password);
    }
    platform::WipeSecret(password, sizeof password);
}
