// The engine's commands of a logged-in session, and the steps of its multi-line replies.

#include "metrics/metrics.h"
#include "session/pop3/arguments.h"
#include "session/pop3/pop3_protocol.h"
#include "store/listing_failure.h"
#include "store/unique_id.h"

namespace {

// Message numbers run 1..MessageCount on the wire; the maildrop's rows from 0.
int RowOf(int number) { return number - 1; }

}  // namespace

void Pop3Protocol::ReplyNoSuchMessage() {
    SetReply("-ERR no such message, only ");
    AppendNumber(Config.MessageCount);
    AppendReply(" messages in maildrop\r\n");
}

// The argument of LIST n, RETR, TOP, DELE and UIDL n; false after replying that it
// names no message. *number_end, when asked for, is where the number ends in the text.
bool Pop3Protocol::TakeMessageNumber(MessageArgument* argument, std::size_t* number_end) {
    argument->Length = ExtractArgument(Line, LineLength, argument->Text, sizeof argument->Text);
    std::size_t end;
    argument->Number = MessageNumberOf(argument->Text, argument->Length, Config.MessageCount, &end);
    if (number_end != nullptr) *number_end = end;
    if (argument->Number == 0) ReplyNoSuchMessage();
    return argument->Number != 0;
}

void Pop3Protocol::RaiseLastAccessed(int number) {
    if (Config.LastAccessed < number) Config.LastAccessed = number;
}

// STAT counts nothing as accessed: a client that asks LAST next must still see 0.
void Pop3Protocol::HandleStat() {
    SetReply("+OK ");
    AppendNumber(Config.MessageCount);
    AppendReply(" ");
    AppendNumber(Config.TotalOctets);
    AppendReply("\r\n");
}

// LIST n answers with the number as the client wrote it, UIDL n with its value.
void Pop3Protocol::HandleList() { HandleListing(&Pop3Protocol::AppendSizeLine, true, nullptr); }

void Pop3Protocol::HandleUidl() {
    HandleListing(&Pop3Protocol::AppendUniqueIdLine, false, "+OK unique-id listing follows\r\n");
}

// LIST and UIDL: with a message number one line about that message; without, a
// heading (LIST's gives the counts) and then one line per message, a turn each,
// ended by ".".
void Pop3Protocol::HandleListing(ListingLine line, bool label_as_given, const char* heading) {
    if (HasMessageArgument()) {
        MessageArgument argument;
        if (!TakeMessageNumber(&argument)) return;
        SetReply("+OK ");
        if (label_as_given) AppendReply(argument.Text, argument.Length);
        else AppendNumber(argument.Number);
        return (this->*line)(argument.Number);
    }
    if (heading != nullptr) {
        SetReply(heading);
    } else {
        SetReply("+OK ");
        AppendMessageCounts();
    }
    Config.ListCursor = 1;
    ListingLineOf = line;
    Step = Transfer::Listing;
}

// "N message(s) (M octets)\r\n", as LIST's heading and PASS's reply end.
void Pop3Protocol::AppendMessageCounts() {
    AppendNumber(Config.MessageCount);
    AppendReply(" message(s) (");
    AppendNumber(Config.TotalOctets);
    AppendReply(" octets)\r\n");
}

// LIST and UIDL take a message number when their fifth character is a blank.
bool Pop3Protocol::HasMessageArgument() const { return LineLength >= 5 && Line[4] == ' '; }

void Pop3Protocol::ListingStep() {
    if (Config.ListCursor > Config.MessageCount) {
        SetReply(".\r\n");
        Config.ListCursor = 0;
        Step = Transfer::Idle;
        return;
    }
    ClearReply();
    AppendNumber(Config.ListCursor);
    (this->*ListingLineOf)(Config.ListCursor++);
}

// The rest of a listing line after the message number.
void Pop3Protocol::AppendSizeLine(int number) {
    AppendReply(" ");
    AppendNumber(Config.MessageSize(RowOf(number)));
    AppendReply("\r\n");
}

// Opens message number (1-based) to be sent, or replies why not. A file that
// another program removed or replaced by something that is no regular file since
// the maildrop was loaded is refused, and so, on a store that may serve stale
// files, is any file but the one listed; one that cannot be opened for want of
// descriptors or memory is there still, and may be asked for again. Neither
// counts as an access.
bool Pop3Protocol::OpenMessage(int number, std::int64_t body_lines, const char* given, std::size_t length) {
    char path[limits::kPathSize];
    int row = RowOf(number);
    MessageReader::Opening opening = MessageFile.Open(Config.MessagePath(row, path), body_lines);
    if (opening == MessageReader::Opening::kOpened) {
        if (ListedFiles.IsListedFile(Config, row, MessageFile.File())) return true;
        MessageFile.Close();
        return ReplyNoLongerAvailable(given, length);
    }
    if (opening == MessageReader::Opening::kNotNow) {
        SetReply("-ERR [SYS/TEMP] cannot read the message now\r\n");
        return false;
    }
    // A file that is still there but does not open (its permissions) is the
    // operator's to mend; the client hears only that it is not to be had.
    ReportUnreadableMessage(UserNameText, UserNameSize, Config.MessageFileName(row), MessageFile.OpenFailure());
    return ReplyNoLongerAvailable(given, length);
}

bool Pop3Protocol::ReplyNoLongerAvailable(const char* given, std::size_t length) {
    SetReply("-ERR message ");
    AppendReply(given, length);
    AppendReply(" is no longer available\r\n");
    return false;
}

void Pop3Protocol::HandleRetr() {
    MessageArgument argument;
    if (!TakeMessageNumber(&argument)) return;
    int number = argument.Number;
    if (!OpenMessage(number, -1, argument.Text, argument.Length)) return;
    SetReply("+OK ");
    AppendNumber(Config.MessageSize(RowOf(number)));
    AppendReply(" octets\r\n");
    Step = Transfer::Retrieving;
    CountingRetrieval = true;
    RetrievalOctets = 0;
    RaiseLastAccessed(number);
}

// TOP msg n: the header lines, the empty line after them and n lines of the body.
void Pop3Protocol::HandleTop() {
    MessageArgument argument;
    std::size_t number_end;
    if (!TakeMessageNumber(&argument, &number_end)) return;
    std::size_t lines_end;
    std::int64_t lines = ReadDecimal(argument.Text + number_end, argument.Length - number_end, &lines_end);
    if (lines_end == 0 || lines < 0) return SetReply("-ERR invalid number of lines\r\n");
    if (!OpenMessage(argument.Number, lines, argument.Text, number_end)) return;
    SetReply("+OK top of message follows\r\n");
    Step = Transfer::Retrieving;
    CountingRetrieval = false;
    RaiseLastAccessed(argument.Number);
}

void Pop3Protocol::RetrievingStep() {
    ClearReply();
    std::int64_t before = RetrievalOctets;
    ReplyLengthValue = NextRetrievalPiece(ReplyBuffer);
    CountOctetsSince(before);
}

// The bytes are counted once for all the pieces: a shared counter touched per
// line of the message would cost more than the line's copy.
Pop3Next Pop3Protocol::ContinueRetrievalInto(PieceSink& sink) {
    ClearReply();
    std::int64_t before = RetrievalOctets;
    while (Step == Transfer::Retrieving) {
        char* room = sink.PieceRoom();
        if (room == nullptr) break;
        sink.PieceWritten(room, NextRetrievalPiece(room));
    }
    CountOctetsSince(before);
    return NextAfterReply();
}

void Pop3Protocol::CountOctetsSince(std::int64_t before) const {
    if (RetrievalOctets > before) metrics::CountMessageBytesSent(RetrievalOctets - before);
}

std::size_t Pop3Protocol::NextRetrievalPiece(char* out) {
    bool finished = false;
    std::size_t length = MessageFile.NextPiece(out, &finished);
    if (!finished) {
        RetrievalOctets += static_cast<std::int64_t>(length);
        return length;
    }
    Step = Transfer::Idle;
    // The end mark is the multi-line reply's, not the message's.
    if (!CountingRetrieval) return length;
    ++TallyValue.Retrieved;
    TallyValue.RetrievedOctets += RetrievalOctets;
    metrics::CountRetrieved();
    CountingRetrieval = false;
    return length;
}

void Pop3Protocol::HandleDele() {
    MessageArgument argument;
    if (!TakeMessageNumber(&argument)) return;
    int number = argument.Number;
    Config.MarkDeleted(RowOf(number));
    SetReply("+OK message ");
    AppendReply(argument.Text, argument.Length);
    AppendReply(" deleted\r\n");
    RaiseLastAccessed(number);
}

void Pop3Protocol::HandleNoop() { SetReply("+OK\r\n"); }

void Pop3Protocol::HandleLast() {
    SetReply("+OK ");
    AppendNumber(Config.LastAccessed);
    AppendReply("\r\n");
}

// RSET undoes the whole session's work: no marks, nothing accessed.
void Pop3Protocol::HandleRset() {
    Config.UnmarkAll();
    Config.LastAccessed = 0;
    SetReply("+OK\r\n");
}

void Pop3Protocol::AppendUniqueIdLine(int number) {
    char id[kUniqueIdSize];
    UniqueIdOf(Config.MessageFileName(RowOf(number)), id);
    AppendReply(" ");
    AppendReply(id);
    AppendReply("\r\n");
}
