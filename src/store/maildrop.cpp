// Loading a mailbox into a session's message table, and removing the messages
// that the session deleted.
//
// Messages are numbered in ascending byte order of their file names (for
// maildir-style names, oldest first). A session keeps at most max_messages rows,
// so the directory is read in one pass that keeps that many of the smallest
// qualifying names: time about linear in the size of the directory, memory
// bounded by the rows kept however many files it holds. The first ten rows fill
// the table in the record; only a maildrop with more gets an overflow.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/fs.h"
#include "base/server_config.h"
#include "base/settings.h"
#include "store/listing_failure.h"
#include "store/mailbox_name.h"
#include "store/leftovers.h"
#include "store/maildrop_selection.h"

namespace {

// A maildrop cut at max_messages leaves mail unseen by every client that keeps
// its mail on the server, so the operator is told how to serve it all.
void ReportCutMaildrop(const char* name, std::size_t length, int kept, int messages) {
    char line[limits::kConsoleLineSize];
    int name_length = static_cast<int>(length < limits::kPathSize ? length : limits::kPathSize);
    int written = std::snprintf(line, sizeof line,
                                "Maildrop of %.*s holds %d of %d messages; raise max_messages to serve them all.\n",
                                name_length, name, kept, messages);
    if (written <= 0) return;
    std::size_t size = static_cast<std::size_t>(written);
    platform::WriteOut(line, size < sizeof line ? size : sizeof line - 1);
}

int MaildropCapacity() { return static_cast<int>(SettingNumber(SettingId::MaxMessages)); }

}  // namespace

void ServerConfig::ClearMaildrop() {
    std::memset(Messages, 0, sizeof Messages);
    Overflow.reset();
    MessageCount = 0;
    TotalOctets = 0;
}

int ServerConfig::LoadMaildrop(const char* name, std::size_t length) {
    ClearMaildrop();
    char mailbox[limits::kPathSize];
    FormMailboxPath(mailbox, MainPath, name, length);
    platform::DirectoryScan scan;
    if (int error = scan.Open(mailbox); error != 0) {
        ReportListingFailure(error);
        ReportMailboxAccessFailure(name, length, "listed", error);
        return -1;
    }
    MaildropSelection selection(mailbox, scan, MaildropCapacity());
    bool known_plain_file = false;
    while (const char* entry = scan.Next(&known_plain_file)) {
        RemoveIfStaleDelivery(mailbox, entry);
        selection.Offer(entry, known_plain_file);
    }
    selection.Sort();
    selection.LookUpSizes();
    for (int i = 0; i < selection.Count(); ++i) {
        if (!AppendMessage(mailbox, selection.Name(i), selection.SizeOf(i))) break;
    }
    if (selection.MessagesSeen() > MessageCount)
        ReportCutMaildrop(name, length, MessageCount, selection.MessagesSeen());
    platform::WriteOut("\n");
    platform::FlushOut();
    return MessageCount;
}

// A row past the table that cannot get its room is left out, with every later
// one, as if max_messages had been lower.
bool ServerConfig::AppendMessage(const char* mailbox, const char* name, std::int64_t size) {
    if (MessageCount < limits::kMaxMessages) {
        MessageEntry& row = Messages[MessageCount];
        JoinPath(row.Path, mailbox, name);
        row.Size = size;
    } else {
        if (Overflow == nullptr && !StartOverflow(mailbox)) return false;
        if (!Overflow->Append(name, size)) return false;
    }
    ++MessageCount;
    TotalOctets += size;
    return true;
}

bool ServerConfig::StartOverflow(const char* mailbox) {
    char directory[limits::kPathSize];
    std::size_t length = std::strlen(mailbox);
    if (length + 1 >= limits::kPathSize) return false;
    std::memcpy(directory, mailbox, length);
    directory[length] = platform::kPathSeparator;
    directory[length + 1] = '\0';
    Overflow.reset(new (std::nothrow) MessageOverflow);
    if (Overflow != nullptr && Overflow->Start(directory)) return true;
    Overflow.reset();
    return false;
}

// A file that another program removed first counts as removed; one that is
// still there after the removal failed does not. Every other file goes either way.
bool ServerConfig::RemoveDeletedMessages(std::int64_t* removed) const {
    bool all_removed = true;
    std::int64_t gone = 0;
    char buffer[limits::kPathSize];
    for (int i = 0; i < MessageCount; ++i) {
        if (!IsMarkedDeleted(i)) continue;
        const char* path = MessagePath(i, buffer);
        bool still_there = false;
        if (!platform::RemoveFile(path)) {
            platform::WriteOut("Could not delete sent e-mail\n");
            platform::FlushOut();
            still_there = platform::EntryExists(path);
        }
        if (still_there) all_removed = false;
        else ++gone;
    }
    if (removed != nullptr) *removed = gone;
    return all_removed;
}

std::int64_t ServerConfig::MessageSize(int row) const {
    return row < limits::kMaxMessages ? Messages[row].Size : Overflow->SizeOf(row - limits::kMaxMessages);
}

bool ServerConfig::IsMarkedDeleted(int row) const {
    return row < limits::kMaxMessages ? Messages[row].Deleted != 0 : Overflow->IsDeleted(row - limits::kMaxMessages);
}

void ServerConfig::MarkDeleted(int row) {
    if (row < limits::kMaxMessages) Messages[row].Deleted = 1;
    else Overflow->SetDeleted(row - limits::kMaxMessages, true);
}

void ServerConfig::UnmarkAll() {
    for (int i = 0; i < MessageCount; ++i) {
        if (i < limits::kMaxMessages) Messages[i].Deleted = 0;
        else Overflow->SetDeleted(i - limits::kMaxMessages, false);
    }
}

const char* ServerConfig::MessagePath(int row, char* buffer) const {
    if (row < limits::kMaxMessages) return Messages[row].Path;
    Overflow->FormPath(row - limits::kMaxMessages, buffer);
    return buffer;
}

const char* ServerConfig::MessageFileName(int row) const {
    if (row >= limits::kMaxMessages) return Overflow->NameOf(row - limits::kMaxMessages);
    const char* slash = std::strrchr(Messages[row].Path, platform::kPathSeparator);
    return slash != nullptr ? slash + 1 : Messages[row].Path;
}
