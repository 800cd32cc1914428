// USER and PASS: naming a mailbox and logging in to it.
#include <cstring>

#include "session/arguments.h"
#include "session/pop3_session.h"
#include "store/mailbox_locks.h"

namespace {
constexpr char kBlank = ' ';
constexpr char kCarriageReturn = '\r';
constexpr const char* kLockedBefore = "-ERR sorry, the mailbox for ";
constexpr const char* kLockedAfter = " is currently locked\r\n";
}  // namespace

void Pop3Session::HandleUser() {
    UserNameLength = ExtractToken(LineBuffer, LineLength, kBlank, kCarriageReturn, UserName, sizeof UserName);
    UserAccepted = false;
    if (!Config.MailboxExists(UserName, UserNameLength))
        return ReplyAboutUser("-ERR sorry, no mailbox for ", " exists\r\n");
    if (IsMailboxLocked(Config.MainPath, UserName, UserNameLength)) return ReplyAboutUser(kLockedBefore, kLockedAfter);
    ReplyAboutUser("+OK User ", " exists\r\n");
    UserAccepted = true;
}

// A mailbox without a stored password admits nobody: the operator opens it with chpswd.
void Pop3Session::HandlePass() {
    char given[limits::kArgumentSize];
    std::size_t given_length = ExtractToken(LineBuffer, LineLength, kBlank, kCarriageReturn, given, sizeof given);
    if (!UserAccepted) return SetReply("-ERR invalid password\r\n");
    Config.ReadPassword(UserName, UserNameLength, StoredPassword);
    std::size_t stored_length = std::strlen(StoredPassword);
    if (stored_length == 0 || stored_length != given_length ||
        std::memcmp(given, StoredPassword, stored_length) != 0)
        return SetReply("-ERR invalid password\r\n");
    // Held elsewhere or not to be had at all (reported on the console): never a
    // login without the lock.
    if (MailboxLock.Take(Config.MainPath, UserName, UserNameLength) != MailboxHold::kHeld)
        return ReplyAboutUser(kLockedBefore, kLockedAfter);
    HoldsMailbox = true;
    Config.LoadMaildrop(UserName, UserNameLength);
    ReplyAboutUser("+OK User ", "'s maildrop has ");
    AppendNumber(Config.MessageCount);
    AppendReply(" message(s) (");
    AppendNumber(Config.TotalOctets);
    AppendReply(" octets)\r\n");
    State.EnterTransaction();
}

void Pop3Session::ReplyAboutUser(const char* before, const char* after) {
    SetReply(before);
    AppendReply(UserName, UserNameLength);
    AppendReply(after);
}
