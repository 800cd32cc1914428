// The frame of one step of the command processor, and the command tables.
//
// Message numbers: 1..MessageCount on the wire, row number - 1 inside Messages.
#include <cstring>

#include "session/pop3_session.h"

struct CommandTable {
    using Handler = void (Pop3Session::*)();
    struct Row {
        const char* Word;
        std::size_t Compared;  // characters compared, letter case as written
        Handler Run;
    };

    static constexpr Row kAuthorization[] = {
        {"USER ", 5, &Pop3Session::HandleUser},
        {"PASS ", 5, &Pop3Session::HandlePass},
        {"QUIT", 4, &Pop3Session::HandleQuit},
        {"CAPA", 4, &Pop3Session::HandleCapa},
    };
    static constexpr Row kTransaction[] = {
        {"STAT", 4, &Pop3Session::HandleStat}, {"LIST", 4, &Pop3Session::HandleList},
        {"RETR", 4, &Pop3Session::HandleRetr}, {"DELE", 4, &Pop3Session::HandleDele},
        {"QUIT", 4, &Pop3Session::HandleQuit}, {"NOOP", 4, &Pop3Session::HandleNoop},
        {"LAST", 4, &Pop3Session::HandleLast}, {"RSET", 4, &Pop3Session::HandleRset},
        {"TOP", 3, &Pop3Session::HandleTop},   {"UIDL", 4, &Pop3Session::HandleUidl},
        {"CAPA", 4, &Pop3Session::HandleCapa},
    };

    template <std::size_t N>
    static Handler Find(const Row (&rows)[N], const char* line, std::size_t length) {
        for (const Row& row : rows) {
            if (length >= row.Compared && std::memcmp(line, row.Word, row.Compared) == 0) return row.Run;
        }
        return nullptr;
    }
};

int Pop3Session::ProcessStep() {
    if (QuitPhase == 2) return 1;
    switch (Transfer) {
        case Listing: ListingStep(); break;
        case ListingUids: UidListingStep(); break;
        case Retrieving: RetrievingStep(); break;
        default: DispatchCommand(); break;
    }
    if (QuitPhase == 1) QuitPhase = 2;
    return 0;
}

// Anything that is not a command of the current state gets the one refusal.
void Pop3Session::DispatchCommand() {
    CommandTable::Handler handler = nullptr;
    if (State.IsAuthorization()) handler = CommandTable::Find(CommandTable::kAuthorization, LineBuffer, LineLength);
    else if (State.IsTransaction()) handler = CommandTable::Find(CommandTable::kTransaction, LineBuffer, LineLength);
    if (handler == nullptr) return SetReply("-ERR invalid command\r\n");
    (this->*handler)();
}

void Pop3Session::HandleQuit() {
    if (State.IsTransaction()) {
        State.EnterUpdate();
        if (Config.RemoveDeletedMessages()) SetReply("+OK POP3-server signing off (maildrop empty)\r\n");
        else SetReply("-ERR some deleted messages not removed\r\n");
    } else {
        SetReply("+OK terminating connection\r\n");
    }
    QuitPhase = 1;
    Transfer = Closing;
}

void Pop3Session::HandleCapa() { SetReply("+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n"); }
