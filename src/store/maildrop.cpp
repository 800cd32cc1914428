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
    bool maybe_directory = false;
    while (const char* entry = scan.Next(&maybe_directory)) selection.Offer(entry, maybe_directory);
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

void ServerConfig::RemoveDeletedMessages() const {
    for (int i = 0; i < MessageCount; ++i) {
        if (Messages[i].Deleted && !platform::RemoveFile(Messages[i].Path)) {
            platform::WriteOut("Could not delete sent e-mail\n");
            platform::FlushOut();
        }
    }
}
