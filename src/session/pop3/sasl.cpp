// The engine's AUTH: the SASL mechanisms PLAIN and LOGIN, each a short exchange
// of base64 lines that ends in the login PASS makes.
#include <cstring>
#include <string_view>

#include "base/base64.h"
#include "base/letter_case.h"
#include "base/limits.h"
#include "platform/wipe.h"
#include "session/pop3/pop3_protocol.h"

namespace {

constexpr const char* kPlainChallenge = "+ \r\n";
constexpr const char* kUserNameChallenge = "+ VXNlcm5hbWU6\r\n";  // "Username:"
constexpr const char* kPasswordChallenge = "+ UGFzc3dvcmQ6\r\n";  // "Password:"
constexpr const char* kNotBase64 = "-ERR the response is not valid base64\r\n";

// A received piece that does not end with its line feed is the start of a line
// longer than the line limit: the rest comes in further pieces.
bool EndsLine(const char* line, std::size_t length) { return length > 0 && line[length - 1] == '\n'; }

std::string_view WithoutLineEnd(const char* line, std::size_t length) {
    std::string_view text(line, length);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view text, const char* word) {
    return text.size() == std::strlen(word) && StartsWithNoCase(text.data(), text.size(), word);
}

}  // namespace

// "AUTH" alone lists the mechanisms, as clients of the older drafts ask;
// "AUTH mechanism [initial-response]" begins an exchange. A line too long for
// the line limit is refused whole once it ends, never read in part.
void Pop3Protocol::HandleAuth() {
    UserAccepted = false;
    UserNameText[0] = '\0';
    UserNameSize = 0;
    if (!EndsLine(Line, LineLength)) return RefuseLongSaslLine();
    std::string_view rest = WithoutLineEnd(Line, LineLength).substr(4);
    if (rest.empty()) return ListSaslMechanisms();
    if (rest.front() != ' ') return SetReply("-ERR invalid command\r\n");
    rest.remove_prefix(1);
    std::size_t blank = rest.find(' ');
    std::string_view mechanism = rest.substr(0, blank);
    SaslWait first = FirstSaslStep(mechanism);
    if (first == SaslWait::None) return SetReply("-ERR unknown authentication mechanism\r\n");
    Method = first == SaslWait::PlainMessage ? metrics::LoginMethod::Plain : metrics::LoginMethod::Login;
    if (PlaintextLoginForbidden()) return RefusePlaintextLogin();
    if (blank == std::string_view::npos)
        return AwaitSasl(first, first == SaslWait::PlainMessage ? kPlainChallenge : kUserNameChallenge);
    // An initial response of "=" is the empty one.
    std::string_view initial = rest.substr(blank + 1);
    if (initial == "=") initial = {};
    AnswerSaslResponse(first, initial.data(), initial.size());
}

// The line a mechanism waits for first; None for a mechanism not offered.
Pop3Protocol::SaslWait Pop3Protocol::FirstSaslStep(std::string_view mechanism) {
    if (EqualsNoCase(mechanism, "PLAIN")) return SaslWait::PlainMessage;
    if (EqualsNoCase(mechanism, "LOGIN")) return SaslWait::LoginName;
    return SaslWait::None;
}

// Where a plaintext login may not pass, no mechanism may either: the list is empty.
void Pop3Protocol::ListSaslMechanisms() {
    SetReply("+OK\r\n");
    if (!PlaintextLoginForbidden()) AppendReply("PLAIN\r\nLOGIN\r\n");
    AppendReply(".\r\n");
}

void Pop3Protocol::AwaitSasl(SaslWait step, const char* challenge) {
    SaslStep = step;
    SetReply(challenge);
}

// The pieces of an over-long line get no reply; its end gets the one refusal.
void Pop3Protocol::RefuseLongSaslLine() {
    SaslStep = SaslWait::LongLine;
    ClearReply();
}

// A line while an exchange runs is the client's answer to the challenge, or "*",
// which cancels the exchange.
void Pop3Protocol::AnswerSaslLine() {
    SaslWait step = SaslStep;
    if (!EndsLine(Line, LineLength)) return RefuseLongSaslLine();
    SaslStep = SaslWait::None;
    if (step == SaslWait::LongLine) return SetReply("-ERR the line is too long\r\n");
    std::string_view response = WithoutLineEnd(Line, LineLength);
    if (response == "*") return SetReply("-ERR authentication cancelled\r\n");
    AnswerSaslResponse(step, response.data(), response.size());
}

void Pop3Protocol::AnswerSaslResponse(SaslWait step, const char* response, std::size_t length) {
    if (step == SaslWait::PlainMessage) AnswerPlainMessage(response, length);
    else if (step == SaslWait::LoginName) AnswerLoginName(response, length);
    else if (step == SaslWait::LoginPassword) AnswerLoginPassword(response, length);
}

// authzid NUL authcid NUL password. Acting for another user is no right anyone
// has here: an authorization identity other than the user's own is a failed login.
void Pop3Protocol::AnswerPlainMessage(const char* response, std::size_t length) {
    char message[limits::kMaxLine];  // a line's base64 decodes to fewer bytes
    std::size_t size = 0;
    if (!DecodeBase64({response, length}, message, sizeof message, &size)) {
        platform::WipeSecret(message, sizeof message);
        return SetReply(kNotBase64);
    }
    std::string_view text(message, size);
    std::size_t first = text.find('\0');
    std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    if (second == std::string_view::npos || second == first + 1 ||
        text.find('\0', second + 1) != std::string_view::npos) {
        platform::WipeSecret(message, sizeof message);
        return SetReply("-ERR malformed PLAIN response\r\n");
    }
    std::string_view authorization = text.substr(0, first);
    std::string_view user = text.substr(first + 1, second - first - 1);
    std::memcpy(UserNameText, user.data(), user.size());
    UserNameText[user.size()] = '\0';
    UserNameSize = user.size();
    if (!authorization.empty() && authorization != user)
        RefuseLogin("-ERR not authorized to log in as another user\r\n");
    else LogInAsSaslUser(message + second + 1, size - second - 1);
    platform::WipeSecret(message, sizeof message);
}

void Pop3Protocol::AnswerLoginName(const char* response, std::size_t length) {
    bool decoded = DecodeBase64({response, length}, UserNameText, sizeof UserNameText - 1, &UserNameSize);
    UserNameText[UserNameSize] = '\0';
    if (!decoded) return SetReply(kNotBase64);
    AwaitSasl(SaslWait::LoginPassword, kPasswordChallenge);
}

void Pop3Protocol::AnswerLoginPassword(const char* response, std::size_t length) {
    char password[limits::kMaxLine];
    std::size_t size = 0;
    if (DecodeBase64({response, length}, password, sizeof password, &size)) LogInAsSaslUser(password, size);
    else SetReply(kNotBase64);
    platform::WipeSecret(password, sizeof password);
}

// USER looked the name up before PASS; AUTH names the mailbox only now.
void Pop3Protocol::LogInAsSaslUser(const char* password, std::size_t length) {
    if (!Config.MailboxExists(UserNameText, UserNameSize))
        return RefuseLogin("-ERR invalid password\r\n", LoginFailure::NoSuchMailbox);
    LogInWithPassword(password, length);
}
