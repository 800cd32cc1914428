// The commands of a logged-in session, and the steps of its multi-line replies.
#include <cstring>

#include "session/arguments.h"
#include "session/pop3_session.h"
#include "platform/fs.h"
#include "store/unique_id.h"

namespace {
constexpr char kBlank = ' ';
constexpr char kCarriageReturn = '\r';

const char* FileNameOf(const char* path) {
    const char* slash = std::strrchr(path, platform::kPathSeparator);
    return slash != nullptr ? slash + 1 : path;
}
}  // namespace

void Pop3Session::ReplyNoSuchMessage() {
    SetReply("-ERR no such message, only ");
    AppendNumber(Config.MessageCount);
    AppendReply(" messages in maildrop\r\n");
}

// The argument of LIST n, RETR, DELE and UIDL n; false after replying that it
// names no message.
bool Pop3Session::TakeMessageNumber(MessageArgument* argument) {
    argument->Length = ExtractToken(LineBuffer, LineLength, kBlank, kCarriageReturn, argument->Text,
                                    sizeof argument->Text);
    argument->Number = MessageNumberOf(argument->Text, argument->Length, Config.MessageCount);
    if (argument->Number == 0) ReplyNoSuchMessage();
    return argument->Number != 0;
}

void Pop3Session::RaiseLastAccessed(int number) {
    if (Config.LastAccessed < number) Config.LastAccessed = number;
}

// STAT counts nothing as accessed: a client that asks LAST next must still see 0.
void Pop3Session::HandleStat() {
    SetReply("+OK ");
    AppendNumber(Config.MessageCount);
    AppendReply(" ");
    AppendNumber(Config.TotalOctets);
    AppendReply("\r\n");
}

void Pop3Session::HandleList() {
    if (HasMessageArgument()) {
        MessageArgument argument;
        if (!TakeMessageNumber(&argument)) return;
        int number = argument.Number;
        SetReply("+OK ");
        AppendReply(argument.Text, argument.Length);  // the argument as given, not its value
        AppendReply(" ");
        AppendNumber(Config.Messages[number - 1].Size);
        return AppendReply("\r\n");
    }
    SetReply("+OK ");
    AppendNumber(Config.MessageCount);
    AppendReply(" message(s) (");
    AppendNumber(Config.TotalOctets);
    AppendReply(" octets)\r\n");
    Config.ListCursor = 1;
    Transfer = Listing;
}

// Ends a listing with ".\r\n" once every message has had its line.
bool Pop3Session::ListingIsOver() {
    if (Config.ListCursor <= Config.MessageCount) return false;
    SetReply(".\r\n");
    Config.ListCursor = 0;
    Transfer = Idle;
    return true;
}

// LIST and UIDL take a message number when their fifth character is a blank.
bool Pop3Session::HasMessageArgument() const { return LineLength >= 5 && LineBuffer[4] == ' '; }

void Pop3Session::ListingStep() {
    if (ListingIsOver()) return;
    ClearLine();
    AppendNumber(Config.ListCursor);
    AppendReply(" ");
    AppendNumber(Config.Messages[Config.ListCursor - 1].Size);
    AppendReply("\r\n");
    ++Config.ListCursor;
}

// A file that another program removed or replaced by something that is no
// regular file since the maildrop was loaded is refused, and counts as no access.
void Pop3Session::ReplyNoLongerAvailable(const char* given, std::size_t length) {
    SetReply("-ERR message ");
    AppendReply(given, length);
    AppendReply(" is no longer available\r\n");
}

void Pop3Session::HandleRetr() {
    MessageArgument argument;
    if (!TakeMessageNumber(&argument)) return;
    int number = argument.Number;
    if (!MessageFile.Open(Config.Messages[number - 1].Path))
        return ReplyNoLongerAvailable(argument.Text, argument.Length);
    SetReply("+OK ");
    AppendNumber(Config.Messages[number - 1].Size);
    AppendReply(" octets\r\n");
    Transfer = Retrieving;
    RaiseLastAccessed(number);
}

// TOP msg n: the header lines, the empty line after them and n lines of the body.
void Pop3Session::HandleTop() {
    char token[limits::kArgumentSize];
    std::size_t token_length = ExtractToken(LineBuffer, LineLength, kBlank, kCarriageReturn, token, sizeof token);
    std::size_t number_end;
    int number = MessageNumberOf(token, token_length, Config.MessageCount);
    ReadDecimal(token, token_length, &number_end);
    if (number == 0) return ReplyNoSuchMessage();
    std::size_t lines_end;
    std::int64_t lines = ReadDecimal(token + number_end, token_length - number_end, &lines_end);
    if (lines_end == 0 || lines < 0) return SetReply("-ERR invalid number of lines\r\n");
    if (!MessageFile.Open(Config.Messages[number - 1].Path, lines))
        return ReplyNoLongerAvailable(token, number_end);
    SetReply("+OK top of message follows\r\n");
    Transfer = Retrieving;
    RaiseLastAccessed(number);
}

void Pop3Session::RetrievingStep() {
    bool finished = false;
    ClearLine();
    LineLength = MessageFile.NextPiece(LineBuffer, &finished);
    if (finished) Transfer = Idle;
}

void Pop3Session::HandleDele() {
    MessageArgument argument;
    if (!TakeMessageNumber(&argument)) return;
    int number = argument.Number;
    Config.Messages[number - 1].Deleted = 1;
    SetReply("+OK message ");
    AppendReply(argument.Text, argument.Length);
    AppendReply(" deleted\r\n");
    RaiseLastAccessed(number);
}

void Pop3Session::HandleNoop() { SetReply("+OK\r\n"); }

void Pop3Session::HandleLast() {
    SetReply("+OK ");
    AppendNumber(Config.LastAccessed);
    AppendReply("\r\n");
}

// RSET undoes the whole session's work: no marks, nothing accessed.
void Pop3Session::HandleRset() {
    for (int i = 0; i < Config.MessageCount; ++i) Config.Messages[i].Deleted = 0;
    Config.LastAccessed = 0;
    SetReply("+OK\r\n");
}

void Pop3Session::HandleUidl() {
    if (HasMessageArgument()) {
        MessageArgument argument;
        if (!TakeMessageNumber(&argument)) return;
        int number = argument.Number;
        SetReply("+OK ");
        return AppendUniqueIdLine(number);
    }
    SetReply("+OK unique-id listing follows\r\n");
    Config.ListCursor = 1;
    Transfer = ListingUids;
}

void Pop3Session::UidListingStep() {
    if (ListingIsOver()) return;
    ClearLine();
    AppendUniqueIdLine(Config.ListCursor++);
}

void Pop3Session::AppendUniqueIdLine(int number) {
    char id[kUniqueIdSize];
    UniqueIdOf(FileNameOf(Config.Messages[number - 1].Path), id);
    AppendNumber(number);
    AppendReply(" ");
    AppendReply(id);
    AppendReply("\r\n");
}
