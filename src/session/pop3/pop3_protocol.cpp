// The frame of the engine: the command tables, one answer per line, what comes
// after the reply, and the reply buffer.
#include "session/pop3/pop3_protocol.h"

#include <charconv>
#include <cstring>

#include "base/letter_case.h"
#include "metrics/metrics.h"
#include "session/tls_context.h"

struct Pop3Protocol::CommandRow {
    // The keyword, compared in any letter case with the line's first characters:
    // "user", "Stat" and "quit" are USER, STAT and QUIT, and STATUS is still STAT.
    // nullptr ends a table.
    const char* Word;
    void (Pop3Protocol::*Run)();
};

const Pop3Protocol::CommandRow Pop3Protocol::kAuthorizationCommands[] = {
    {"USER ", &Pop3Protocol::HandleUser},
    {"PASS ", &Pop3Protocol::HandlePass},
    {"QUIT", &Pop3Protocol::HandleQuit},
    {"CAPA", &Pop3Protocol::HandleCapa},
    {"STLS", &Pop3Protocol::HandleStls},
    {"AUTH", &Pop3Protocol::HandleAuth},
    {nullptr, nullptr},
};

const Pop3Protocol::CommandRow Pop3Protocol::kTransactionCommands[] = {
    {"STAT", &Pop3Protocol::HandleStat}, {"LIST", &Pop3Protocol::HandleList}, {"RETR", &Pop3Protocol::HandleRetr},
    {"DELE", &Pop3Protocol::HandleDele}, {"QUIT", &Pop3Protocol::HandleQuit}, {"NOOP", &Pop3Protocol::HandleNoop},
    {"LAST", &Pop3Protocol::HandleLast}, {"RSET", &Pop3Protocol::HandleRset}, {"TOP", &Pop3Protocol::HandleTop},
    {"UIDL", &Pop3Protocol::HandleUidl}, {"CAPA", &Pop3Protocol::HandleCapa}, {nullptr, nullptr},
};

const Pop3Protocol::CommandRow* Pop3Protocol::FindCommand(const CommandRow* rows, const char* line,
                                                          std::size_t length) {
    for (const CommandRow* row = rows; row->Word != nullptr; ++row) {
        if (StartsWithNoCase(line, length, row->Word)) return row;
    }
    return nullptr;
}

void Pop3Protocol::Greet() {
    SetReply("+OK POP3 ");
    AppendReply(Config.DomainName);
    AppendReply(" is ready\r\n");
}

Pop3Next Pop3Protocol::Answer(const char* line, std::size_t length, const Pop3Link& link) {
    Line = line;
    LineLength = length;
    Link = &link;
    if (SaslStep != SaslWait::None) AnswerSaslLine();
    else DispatchCommand();
    Line = nullptr;
    LineLength = 0;
    Link = nullptr;
    return NextAfterReply();
}

Pop3Next Pop3Protocol::Continue() {
    if (Step == Transfer::Listing) ListingStep();
    else if (Step == Transfer::Retrieving) RetrievingStep();
    return NextAfterReply();
}

// The flags are taken as they are answered: each reply says once what follows it.
Pop3Next Pop3Protocol::NextAfterReply() {
    if (Step == Transfer::Closing) return Pop3Next::Quit;
    if (MultiLineReplyRunning()) return Pop3Next::Continue;
    if (CloseAfterReply) return Pop3Next::Close;
    if (TlsRequested) {
        TlsRequested = false;
        return Pop3Next::StartTls;
    }
    return Pop3Next::Receive;
}

bool Pop3Protocol::MultiLineReplyRunning() const { return Step == Transfer::Listing || Step == Transfer::Retrieving; }

std::int64_t Pop3Protocol::TakeReplyDelayMs() {
    std::int64_t delay = ReplyDelayMs;
    ReplyDelayMs = 0;
    return delay;
}

// Anything that is not a command of the current state gets the one refusal.
void Pop3Protocol::DispatchCommand() {
    const CommandRow* command = nullptr;
    if (StateValue.IsAuthorization()) command = FindCommand(kAuthorizationCommands, Line, LineLength);
    else if (StateValue.IsTransaction()) command = FindCommand(kTransactionCommands, Line, LineLength);
    if (command == nullptr) return SetReply("-ERR invalid command\r\n");
    (this->*command->Run)();
}

void Pop3Protocol::HandleQuit() {
    if (StateValue.IsTransaction()) {
        StateValue.EnterUpdate();
        if (Config.RemoveDeletedMessages(&TallyValue.Deleted))
            SetReply("+OK POP3-server signing off (maildrop empty)\r\n");
        else SetReply("-ERR some deleted messages not removed\r\n");
        metrics::CountDeleted(TallyValue.Deleted);
        // Free before the reply goes out: a client that logs in again at once
        // must find its mailbox free, and nothing here touches it any more.
        FreeMailbox();
    } else {
        SetReply("+OK terminating connection\r\n");
    }
    Step = Transfer::Closing;
}

// USER and the SASL mechanisms are listed where the plaintext policy lets it be used; STLS where it can
// still be used: before login, on a connection without TLS, with a certificate
// configured.
void Pop3Protocol::HandleCapa() {
    SetReply("+OK Capability list follows\r\nTOP\r\nUIDL\r\n");
    if (!PlaintextLoginForbidden()) AppendReply("USER\r\nSASL PLAIN LOGIN\r\n");
    if (StateValue.IsAuthorization() && TlsConfigured() && !Link->Tls) AppendReply("STLS\r\n");
    AppendReply(".\r\n");
}

// ReplyLengthValue says how much of ReplyBuffer holds the reply; nothing reads past it.
void Pop3Protocol::ClearReply() {
    ReplyBuffer[0] = '\0';
    ReplyLengthValue = 0;
}

void Pop3Protocol::SetReply(const char* text) {
    ClearReply();
    AppendReply(text);
}

void Pop3Protocol::AppendReply(const char* data, std::size_t length) {
    // Every reply fits by construction; the bound only keeps a mistake from overrunning.
    std::size_t room = sizeof ReplyBuffer - 1 - ReplyLengthValue;
    if (length > room) length = room;
    std::memcpy(ReplyBuffer + ReplyLengthValue, data, length);
    ReplyLengthValue += length;
    ReplyBuffer[ReplyLengthValue] = '\0';
}

void Pop3Protocol::AppendReply(const char* text) { AppendReply(text, std::strlen(text)); }

// A listing writes two numbers a line, a million lines for a big maildrop:
// to_chars, not the formatted printing of the C library.
void Pop3Protocol::AppendNumber(std::int64_t value) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error == std::errc()) AppendReply(digits, static_cast<std::size_t>(end - digits));
}
