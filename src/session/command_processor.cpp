// The frame of one step of the command processor, and the command tables.
//
// Message numbers: 1..MessageCount on the wire, row number - 1 in the maildrop.
#include <cstring>

#include "session/pop3_session.h"
#include "session/tls_context.h"

struct Pop3Session::CommandRow {
    const char* Word;      // nullptr ends a table
    std::size_t Compared;  // characters compared, letter case as written
    void (Pop3Session::*Run)();
};

const Pop3Session::CommandRow Pop3Session::kAuthorizationCommands[] = {
    {"USER ", 5, &Pop3Session::HandleUser}, {"PASS ", 5, &Pop3Session::HandlePass},
    {"QUIT", 4, &Pop3Session::HandleQuit},  {"CAPA", 4, &Pop3Session::HandleCapa},
    {"STLS", 4, &Pop3Session::HandleStls},  {nullptr, 0, nullptr},
};

const Pop3Session::CommandRow Pop3Session::kTransactionCommands[] = {
    {"STAT", 4, &Pop3Session::HandleStat}, {"LIST", 4, &Pop3Session::HandleList}, {"RETR", 4, &Pop3Session::HandleRetr},
    {"DELE", 4, &Pop3Session::HandleDele}, {"QUIT", 4, &Pop3Session::HandleQuit}, {"NOOP", 4, &Pop3Session::HandleNoop},
    {"LAST", 4, &Pop3Session::HandleLast}, {"RSET", 4, &Pop3Session::HandleRset}, {"TOP", 3, &Pop3Session::HandleTop},
    {"UIDL", 4, &Pop3Session::HandleUidl}, {"CAPA", 4, &Pop3Session::HandleCapa}, {nullptr, 0, nullptr},
};

const Pop3Session::CommandRow* Pop3Session::FindCommand(const CommandRow* rows, const char* line, std::size_t length) {
    for (const CommandRow* row = rows; row->Word != nullptr; ++row) {
        if (length >= row->Compared && std::memcmp(line, row->Word, row->Compared) == 0) return row;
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
        if (Config.RemoveDeletedMessages()) SetReply("+OK POP3-server signing off (maildrop empty)\r\n");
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

// STLS is listed where it can still be used: before login, on a connection
// without TLS, with a certificate configured.
void Pop3Session::HandleCapa() {
    SetReply("+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n");
    if (State.IsAuthorization() && TlsConfigured() && !Wire.IsTls()) AppendReply("STLS\r\n");
    AppendReply(".\r\n");
}
