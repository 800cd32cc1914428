// Loading a mailbox into a session's message table, and removing the messages
// that the session deleted.
//
// Messages are numbered in ascending byte order of their file names (for
// maildir-style names, oldest first). Only ten rows are kept, so the directory is
// read in one pass that keeps the ten smallest qualifying names: time linear in
// the size of the directory, memory constant however many files it holds.
#include <cstring>

#include "platform/console.h"
#include "platform/fs.h"
#include "base/server_config.h"
#include "store/listing_failure.h"
#include "store/mailbox_name.h"
#include "store/maildrop_selection.h"

int ServerConfig::LoadMaildrop(const char* name, std::size_t length) {
    std::memset(Messages, 0, sizeof Messages);
    MessageCount = 0;
    char mailbox[limits::kPathSize];
    FormMailboxPath(mailbox, MainPath, name, length);
    platform::DirectoryScan scan;
    if (int error = scan.Open(mailbox); error != 0) {
        ReportListingFailure(error);
        return -1;
    }
    MaildropSelection selection(mailbox);
    bool known_plain_file = false;
    while (const char* entry = scan.Next(&known_plain_file)) selection.Offer(entry, known_plain_file);
    for (int i = 0; i < selection.Count(); ++i) {
        MessageEntry& row = Messages[MessageCount++];
        JoinPath(row.Path, mailbox, selection.Name(i));
        row.Size = selection.SizeOf(i);
        row.Deleted = 0;
    }
    platform::WriteOut("\n");
    platform::FlushOut();
    TotalOctets = 0;
    for (int i = 0; i < MessageCount; ++i) TotalOctets += Messages[i].Size;
    return MessageCount;
}

// A file that another program removed first counts as removed; one that is
// still there after the removal failed does not. Every other file goes either way.
bool ServerConfig::RemoveDeletedMessages() const {
    bool all_removed = true;
    for (int i = 0; i < MessageCount; ++i) {
        if (Messages[i].Deleted && !platform::RemoveFile(Messages[i].Path)) {
            platform::WriteOut("Could not delete sent e-mail\n");
            platform::FlushOut();
            if (platform::EntryExists(Messages[i].Path)) all_removed = false;
        }
    }
    return all_removed;
}
