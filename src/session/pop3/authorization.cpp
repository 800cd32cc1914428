// The engine's USER, PASS and STLS: naming a mailbox and logging in to it, and
// the login that AUTH ends in too.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/wipe.h"
#include "session/detailed_log.h"
#include "session/dialogue_record.h"
#include "session/login_throttle.h"
#include "session/tls_context.h"

#include "session/pop3/arguments.h"
#include "session/pop3/pop3_protocol.h"
#include "store/credentials.h"
#include "store/mailbox_locks.h"

namespace {
constexpr const char* kLockedBefore = "-ERR sorry, the mailbox for ";
constexpr const char* kLockedAfter = " is currently locked\r\n";
constexpr const char* kMailboxNotNow = "-ERR [SYS/TEMP] cannot read the mailbox now\r\n";
}  // namespace

// STLS begins the session afresh: whatever USER named before is forgotten.
void Pop3Protocol::HandleStls() {
    if (!TlsConfigured()) return SetReply("-ERR invalid command\r\n");
    if (Link->Tls) return SetReply("-ERR TLS is already active\r\n");
    SetReply("+OK Begin TLS negotiation\r\n");
    UserAccepted = false;
    UserNameText[0] = '\0';
    UserNameSize = 0;
    TlsRequested = true;
}

// With TLS offered, USER and PASS travel in the clear only where the operator
// allows it: by default from this machine only.
bool Pop3Protocol::PlaintextLoginForbidden() const {
    if (!TlsConfigured() || Link->Tls) return false;
    const char* policy = SettingText(SettingId::PlaintextLogin);
    if (std::strcmp(policy, "allowed") == 0) return false;
    if (std::strcmp(policy, "loopback") == 0 && Link->Loopback) return false;
    return true;
}

void Pop3Protocol::RefusePlaintextLogin() {
    SetReply("-ERR [AUTH] plaintext login needs STLS or POP3S\r\n");
    LoginFailed(LoginFailure::PlaintextRefused);
}

void Pop3Protocol::HandleUser() {
    Method = metrics::LoginMethod::User;
    if (PlaintextLoginForbidden()) {
        // Named for the log line only: nothing is accepted, and a malformed line
        // adds no console line about its form.
        UserNameSize = PeekArgument(Line, LineLength, UserNameText, sizeof UserNameText);
        UserAccepted = false;
        return RefusePlaintextLogin();
    }
    UserNameSize = ExtractArgument(Line, LineLength, UserNameText, sizeof UserNameText);
    UserAccepted = false;
    if (!Config.MailboxExists(UserNameText, UserNameSize)) {
        ReplyAboutUser("-ERR sorry, no mailbox for ", " exists\r\n");
        return LoginFailed(LoginFailure::NoSuchMailbox);
    }
    if (IsMailboxLocked(Config.MainPath, UserNameText, UserNameSize)) {
        ReplyAboutUser(kLockedBefore, kLockedAfter);
        return LoginFailed(LoginFailure::MailboxLocked);
    }
    ReplyAboutUser("+OK User ", " exists\r\n");
    UserAccepted = true;
}

void Pop3Protocol::HandlePass() {
    Method = metrics::LoginMethod::User;
    if (PlaintextLoginForbidden()) return RefusePlaintextLogin();
    // Room past the longest password, so that a longer one is seen whole and refused.
    char given[limits::kPasswordSize + 1];
    std::size_t given_length = ExtractArgument(Line, LineLength, given, sizeof given);
    if (UserAccepted) LogInWithPassword(given, given_length);
    else RefuseLogin();
    platform::WipeSecret(given, sizeof given);
}

// The login of PASS and AUTH alike, as the user in UserNameText. A mailbox
// without a stored password admits nobody: the operator opens it with chpswd.
void Pop3Protocol::LogInWithPassword(const char* given, std::size_t given_length) {
    PasswordRead stored = Config.ReadPassword(UserNameText, UserNameSize, StoredPassword);
    if (stored.State == PasswordState::Temporary || stored.State == PasswordState::Unreadable)
        return ReplyPasswordUnreadable(stored.Error);
    Verification check =
        VerifyPassword(Config.MainPath, UserNameText, UserNameSize, StoredPassword, given, given_length);
    platform::WipeSecret(StoredPassword, sizeof StoredPassword);
    if (check.Result != PasswordCheck::Match) return RefuseUnverified(check);
    // Held elsewhere or not to be had at all (reported on the console): never a
    // login without the lock. Out of descriptors or memory, the client may come back.
    MailboxHold::Outcome lock = MailboxLock.Take(Config.MainPath, UserNameText, UserNameSize);
    if (lock == MailboxHold::kNotNow) {
        SetReply(kMailboxNotNow);
        return LoginFailed(LoginFailure::MailboxUnreadable);
    }
    if (lock != MailboxHold::kHeld) {
        ReplyAboutUser(kLockedBefore, kLockedAfter);
        return LoginFailed(LoginFailure::MailboxLocked);
    }
    Config.LoadMaildrop(UserNameText, UserNameSize);
    ListedFiles.Record(Config, UserNameText, UserNameSize);
    ReplyAboutUser("+OK User ", "'s maildrop has ");
    AppendMessageCounts();
    StateValue.EnterTransaction();
    LogLogin(UserNameText, UserNameSize, Link->Peer, Link->Tls);
    metrics::CountLogin(Method);
}

// A password that cannot be read is no wrong guess: no delay, no failure counted,
// and the operator is told why.
void Pop3Protocol::ReplyPasswordUnreadable(int error) {
    SetReply(kMailboxNotNow);
    char line[limits::kConsoleLineSize];
    std::snprintf(line, sizeof line, "The password of %s cannot be read: %s.",
                  ShowName(UserNameText, UserNameSize).Text, platform::DescribeError(error).Text);
    platform::WriteErrLine(line);
    LoginFailed(LoginFailure::MailboxUnreadable);
}

// A stored word that cannot be verified admits nobody, like a wrong password,
// and tells the operator why. A login that waited past the login timeout for a
// hash to be verified is no guess: it ends (the session's idle time has passed).
void Pop3Protocol::RefuseUnverified(const Verification& check) {
    if (check.Result == PasswordCheck::TimedOut) {
        SetReply("-ERR [SYS/TEMP] the password cannot be verified now\r\n");
        CloseAfterReply = true;
        return;
    }
    if (check.Result == PasswordCheck::Refused) {
        char line[limits::kConsoleLineSize];
        std::snprintf(line, sizeof line, "The password of %s %s.", ShowName(UserNameText, UserNameSize).Text,
                      check.Why);
        platform::WriteErrLine(line);
    }
    RefuseLogin();
}

// A wrong guess waits longer the more guesses came from the client's address of
// late, and too many in one session end it.
void Pop3Protocol::RefuseLogin(const char* reply, LoginFailure why) {
    SetReply(reply);
    ReplyDelayMs = LoginThrottle::Instance().FailureDelayMs(Link->Key, SettingNumber(SettingId::AuthFailureDelayMs),
                                                            platform::MonotonicMs());
    if (++FailedLogins >= SettingNumber(SettingId::MaxAuthFailures)) CloseAfterReply = true;
    LoginFailed(CloseAfterReply ? LoginFailure::TooManyFailures : why);
}

// The name is the one USER gave, accepted or not (empty before any USER).
void Pop3Protocol::LoginFailed(LoginFailure why) const {
    LogLoginFailure(UserNameText, UserNameSize, Link->Peer, why);
    metrics::CountLoginFailure(Method, why);
}

void Pop3Protocol::ReplyAboutUser(const char* before, const char* after) {
    SetReply(before);
    AppendReply(UserNameText, UserNameSize);
    AppendReply(after);
}
