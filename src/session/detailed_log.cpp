// The lines of detailed_log: each formed in a buffer of its own and written in one
// console write, so that no lock is taken beyond the console's.
#include "session/detailed_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/settings.h"
#include "platform/console.h"
#include "platform/error_text.h"
#include "session/dialogue_record.h"

namespace {

const char* ReasonText(LoginFailure why) {
    switch (why) {
        case LoginFailure::WrongPassword: return "wrong password";
        case LoginFailure::NoSuchMailbox: return "no such mailbox";
        case LoginFailure::MailboxLocked: return "mailbox locked";
        case LoginFailure::PlaintextRefused: return "plaintext login refused";
        case LoginFailure::TooManyFailures: return "too many failures";
        case LoginFailure::MailboxUnreadable: return "mailbox unreadable";
    }
    return "";
}

// The line as far as it fits, always ended by its line break.
void WriteLine(char (&line)[limits::kConsoleLineSize], int length) {
    if (length < 0) return;
    std::size_t used = static_cast<std::size_t>(length);
    if (used > sizeof line - 2) used = sizeof line - 2;
    line[used++] = '\n';
    platform::WriteOut(line, used);
}

}  // namespace

bool DetailedLogOn() { return std::strcmp(SettingText(SettingId::DetailedLog), "on") == 0; }

void LogLoginFailure(const char* name, std::size_t length, const platform::NetAddress& peer, LoginFailure why) {
    if (!DetailedLogOn()) return;
    ShownName shown = ShowName(name, length);
    platform::AddressText address = platform::FormatAddress(peer);
    char line[limits::kConsoleLineSize];
    WriteLine(line, std::snprintf(line, sizeof line, "Login failed: user \"%s\" from %s port %u: %s.", shown.Text,
                                  address.Text, static_cast<unsigned>(peer.Port), ReasonText(why)));
}

void LogLogin(const char* name, std::size_t length, const platform::NetAddress& peer, bool tls) {
    if (!DetailedLogOn()) return;
    ShownName shown = ShowName(name, length);
    platform::AddressText address = platform::FormatAddress(peer);
    char line[limits::kConsoleLineSize];
    WriteLine(line, std::snprintf(line, sizeof line, "Login: user \"%s\" from %s port %u%s.", shown.Text, address.Text,
                                  static_cast<unsigned>(peer.Port), tls ? ", TLS" : ""));
}

void LogSessionEnd(const char* name, std::size_t length, const platform::NetAddress& peer, const SessionTally& tally,
                   std::int64_t duration_ms) {
    if (!DetailedLogOn()) return;
    char user[sizeof(ShownName::Text) + 2] = "-";
    if (name != nullptr) std::snprintf(user, sizeof user, "\"%s\"", ShowName(name, length).Text);
    platform::AddressText address = platform::FormatAddress(peer);
    std::int64_t tenths = (duration_ms + 50) / 100;
    char line[limits::kConsoleLineSize];
    WriteLine(line, std::snprintf(line, sizeof line,
                                  "Session ended: user %s from %s port %u: %" PRId64 " retrieved (%" PRId64
                                  " octets), %" PRId64 " deleted, %" PRId64 ".%" PRId64 " s.",
                                  user, address.Text, static_cast<unsigned>(peer.Port), tally.Retrieved,
                                  tally.RetrievedOctets, tally.Deleted, tenths / 10, tenths % 10));
}

void LogCannotListen(const platform::NetAddress& address, int error) {
    if (!DetailedLogOn()) return;
    platform::AddressText text = platform::FormatAddress(address);
    char line[limits::kConsoleLineSize];
    std::snprintf(line, sizeof line, "Cannot listen on %s port %u: %s.", text.Text, static_cast<unsigned>(address.Port),
                  platform::DescribeError(error).Text);
    platform::WriteErrLine(line);
}
