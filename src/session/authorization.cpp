// USER and PASS: naming a mailbox and logging in to it.
#include <cstring>

#include "session/arguments.h"
#include "session/pop3_session.h"
#include "store/mailbox_locks.h"

namespace {
constexpr const char* kLockedBefore = "-ERR sorry, the mailbox for ";
constexpr const char* kLockedAfter = " is currently locked\r\n";
}  // namespace

void Pop3Session::HandleUser() {
    UserNameLength = ExtractArgument(LineBuffer, LineLength, UserName, sizeof UserName);
    UserAccepted = false;
    std::string_view name(UserName, UserNameLength);
    if (!Config.MailboxExists(UserName, UserNameLength))
        return ReplyAboutUser("-ERR sorry, no mailbox for ", " exists\r\n");
    if (MailboxLocks::Instance().IsLocked(name)) return ReplyAboutUser(kLockedBefore, kLockedAfter);
    ReplyAboutUser("+OK User ", " exists\r\n");
    UserAccepted = true;
}

// A mailbox without a stored password admits nobody: the operator opens it with chpswd.
void Pop3Session::HandlePass() {
    char given[limits::kArgumentSize];
    std::size_t given_length = ExtractArgument(LineBuffer, LineLength, given, sizeof given);
    if (!UserAccepted) return SetReply("-ERR invalid password\r\n");
    Config.ReadPassword(UserName, UserNameLength, StoredPassword);
    std::size_t stored_length = std::strlen(StoredPassword);
    if (stored_length == 0 || stored_length != given_length ||
        std::memcmp(given, StoredPassword, stored_length) != 0)
        return SetReply("-ERR invalid password\r\n");
    if (!MailboxLocks::Instance().TryLock(std::string_view(UserName, UserNameLength)))
        return ReplyAboutUser(kLockedBefore, kLockedAfter);
    HoldsMailbox = true;
    Config.LoadMaildrop(UserName, UserNameLength);
    ReplyAboutUser("+OK User ", "'s maildrop has ");
    AppendMessageCounts();
    State.EnterTransaction();
}

void Pop3Session::ReplyAboutUser(const char* before, const char* after) {
    SetReply(before);
    AppendReply(UserName, UserNameLength);
    AppendReply(after);
}
