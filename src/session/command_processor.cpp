// The frame of one step of the command processor, and the command tables.
//
// Message numbers: 1..MessageCount on the wire, row number - 1 in the maildrop.
#include <cstring>

#include "base/letter_case.h"
#include "session/pop3_session.h"
#include "session/tls_context.h"

struct Pop3Session::CommandRow {
    // The keyword, compared in any letter case with the line's first characters:
    // "user", "Stat" and "quit" are USER, STAT and QUIT, and STATUS is still STAT.
    // nullptr ends a table.
    const char* Word;
    void (Pop3Session::*Run)();
};

const Pop3Session::CommandRow Pop3Session::kAuthorizationCommands[] = {
    {"USER ", &Pop3Session::HandleUser}, {"PASS ", &Pop3Session::HandlePass},
    {"QUIT", &Pop3Session::HandleQuit},  {"CAPA", &Pop3Session::HandleCapa},
    {"STLS", &Pop3Session::HandleStls},  {nullptr, nullptr},
};

const Pop3Session::CommandRow Pop3Session::kTransactionCommands[] = {
    {"STAT", &Pop3Session::HandleStat}, {"LIST", &Pop3Session::HandleList}, {"RETR", &Pop3Session::HandleRetr},
    {"DELE", &Pop3Session::HandleDele}, {"QUIT", &Pop3Session::HandleQuit}, {"NOOP", &Pop3Session::HandleNoop},
    {"LAST", &Pop3Session::HandleLast}, {"RSET", &Pop3Session::HandleRset}, {"TOP", &Pop3Session::HandleTop},
    {"UIDL", &Pop3Session::HandleUidl}, {"CAPA", &Pop3Session::HandleCapa}, {nullptr, nullptr},
};

const Pop3Session::CommandRow* Pop3Session::FindCommand(const CommandRow* rows, const char* line, std::size_t length) {
    for (const CommandRow* row = rows; row->Word != nullptr; ++row) {
        if (StartsWithNoCase(line, length, row->Word)) return row;
    }
    return nullptr;
}

int Pop3Session::ProcessStep() {
    if (QuitPhase == 2) return 1;
    switch (Transfer) {
        case TransferStep::Listing: ListingStep(); break;
        case TransferStep::Retrieving: RetrievingStep(); break;
        default: DispatchCommand(); break;
    }
    if (QuitPhase == 1) QuitPhase = 2;
    return 0;
}

// Anything that is not a command of the current state gets the one refusal.
void Pop3Session::DispatchCommand() {
    const CommandRow* command = nullptr;
    if (State.IsAuthorization()) command = FindCommand(kAuthorizationCommands, LineBuffer, LineLength);
    else if (State.IsTransaction()) command = FindCommand(kTransactionCommands, LineBuffer, LineLength);
    if (command == nullptr) return SetReply("-ERR invalid command\r\n");
    (this->*command->Run)();
}

void Pop3Session::HandleQuit() {
    if (State.IsTransaction()) {
        State.EnterUpdate();
        if (Config.RemoveDeletedMessages(&Tally.Deleted)) SetReply("+OK POP3-server signing off (maildrop empty)\r\n");
        else SetReply("-ERR some deleted messages not removed\r\n");
        // Free before the reply goes out: a client that logs in again at once
        // must find its mailbox free, and nothing here touches it any more.
        FreeMailbox();
    } else {
        SetReply("+OK terminating connection\r\n");
    }
    QuitPhase = 1;
    Transfer = TransferStep::Closing;
}

// USER is listed where the plaintext policy lets it be used; STLS where it can
// still be used: before login, on a connection without TLS, with a certificate
// configured.
void Pop3Session::HandleCapa() {
    SetReply("+OK Capability list follows\r\nTOP\r\nUIDL\r\n");
    if (!PlaintextLoginForbidden()) AppendReply("USER\r\n");
    if (State.IsAuthorization() && TlsConfigured() && !Wire.IsTls()) AppendReply("STLS\r\n");
    AppendReply(".\r\n");
}
