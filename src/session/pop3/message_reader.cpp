// MessageReader: framing of retrieved messages.
#include "session/pop3/message_reader.h"

#include <cstring>
#include <new>

#include "platform/memory_ops.h"
#include "platform/resource_error.h"
#include "base/limits.h"

MessageReader::Opening MessageReader::Open(const char* path, std::int64_t body_lines) {
    Close();
    position_ = filled_ = 0;
    at_end_ = false;
    at_line_start_ = true;
    in_headers_ = true;
    nothing_sent_ = true;
    mark_pending_ = false;
    body_lines_left_ = body_lines;
    if (!file_.Open(path)) {
        open_failure_ = platform::LastOpenError();
        return platform::IsResourceError(open_failure_.Code) ? Opening::kNotNow : Opening::kGone;
    }
    // Taken once and kept; without it the message cannot be sent now, and the session goes on.
    if (!buffer_) buffer_.reset(new (std::nothrow) char[limits::kMessageReadBlock]);
    if (!buffer_) {
        file_.Close();
        return Opening::kNotNow;
    }
    failed_ = false;
    return Opening::kOpened;
}

void MessageReader::Close() {
    file_.Close();
    failed_ = true;
}

int MessageReader::PeekAfterReading(std::size_t ahead) {
    while (position_ + ahead >= filled_) {
        if (failed_ || at_end_) return -1;
        // Keep the unread bytes (at most a CR) in front of the next block.
        std::size_t kept = filled_ - position_;
        std::memmove(buffer_.get(), buffer_.get() + position_, kept);
        position_ = 0;
        filled_ = kept;
        long got = file_.Read(buffer_.get() + filled_, limits::kMessageReadBlock - filled_);
        if (got < 0) failed_ = true;
        if (got == 0) at_end_ = true;
        if (got > 0) filled_ += static_cast<std::size_t>(got);
    }
    return static_cast<unsigned char>(buffer_[position_ + ahead]);
}

bool MessageReader::LineEndsHere() {
    int c = Peek(0);
    if (c == '\n') {
        Skip(1);
        return true;
    }
    if (c == '\r' && Peek(1) == '\n') {
        Skip(2);
        return true;
    }
    return c < 0;  // the last line needs no line end in the file
}

bool MessageReader::TextIsOver() {
    if (failed_) return true;
    if (!at_line_start_) return false;
    if (!in_headers_ && body_lines_left_ == 0) return true;
    return Peek(0) < 0;
}

// Ends the text after the length bytes already in out. A text cut off inside a
// line (a read failed) still ends that line, and a text of no lines gets one
// empty line; the end mark then follows as a piece of its own, so that every
// piece, as sent and as recorded, is at most one line.
std::size_t MessageReader::Finish(char* out, std::size_t length, bool* finished) {
    Close();
    if (!at_line_start_ || length > 0 || nothing_sent_) {
        out[length++] = '\r';
        out[length++] = '\n';
        mark_pending_ = true;
        return length;
    }
    return WriteEndMark(out, finished);
}

std::size_t MessageReader::WriteEndMark(char* out, bool* finished) {
    mark_pending_ = false;
    std::memcpy(out, ".\r\n", 3);
    *finished = true;
    return 3;
}

// Needs kPieceLookahead bytes after the read position: up to 127 bytes of the
// line and a CR LF after them. The first LF within the 127 bytes and the one
// after them ends the line (with a CR directly before it); otherwise the piece is
// 127 bytes and a CR LF or LF right behind it still ends the line.
std::size_t MessageReader::TakeBufferedPiece(char* out, bool* line_ended) {
    const char* here = buffer_.get() + position_;
    const void* feed = std::memchr(here, '\n', limits::kMaxLine + 1);
    if (feed != nullptr) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - here);
        std::size_t taken = at > 0 && here[at - 1] == '\r' ? at - 1 : at;
        platform::CopyShort(out, here, taken);
        Skip(at + 1);
        *line_ended = true;
        return taken;
    }
    platform::CopyShort(out, here, limits::kMaxLine);
    Skip(limits::kMaxLine);
    *line_ended = LineEndsHere();
    return limits::kMaxLine;
}

// The common piece of a RETR, a whole line of at most 127 bytes already in the
// buffer, in one pass; 0 when this piece is any other (NextPiece then takes it).
// It gives what the general way gives for such a line.
std::size_t MessageReader::TakeWholeBufferedLine(char* out) {
    if (mark_pending_ || failed_ || !at_line_start_ || body_lines_left_ >= 0 || filled_ - position_ < kPieceLookahead)
        return 0;
    const char* here = buffer_.get() + position_;
    const void* feed = std::memchr(here, '\n', limits::kMaxLine + 1);
    if (feed == nullptr) return 0;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - here);
    std::size_t taken = at > 0 && here[at - 1] == '\r' ? at - 1 : at;
    std::size_t length = 0;
    if (taken == 0) in_headers_ = false;  // the empty line that ends the headers, or one in the body
    else if (here[0] == '.') out[length++] = '.';
    platform::CopyShort(out + length, here, taken);
    length += taken;
    out[length++] = '\r';
    out[length++] = '\n';
    Skip(at + 1);
    nothing_sent_ = false;
    return length;
}

std::size_t MessageReader::NextPiece(char* out, bool* finished) {
    *finished = false;
    if (std::size_t length = TakeWholeBufferedLine(out)) return length;
    if (mark_pending_) return WriteEndMark(out, finished);
    if (TextIsOver()) return Finish(out, 0, finished);
    nothing_sent_ = false;
    std::size_t length = 0;
    bool empty_line = at_line_start_ && LineEndsHere();
    if (!empty_line) {
        bool stuffed = at_line_start_ && Peek(0) == '.';
        if (stuffed) out[length++] = '.';
        std::size_t taken = 0;
        bool line_ended;
        if (filled_ - position_ >= kPieceLookahead) {
            // Everything this piece can look at is in the buffer: find the line
            // end at once instead of byte by byte (the same piece, no read).
            taken = TakeBufferedPiece(out + length, &line_ended);
            length += taken;
        } else {
            for (int c = Peek(0); taken < limits::kMaxLine && c >= 0; c = Peek(0), ++taken) {
                if (c == '\n' || (c == '\r' && Peek(1) == '\n')) break;
                out[length++] = static_cast<char>(c);
                Skip(1);
            }
            line_ended = LineEndsHere();
        }
        if (failed_) return Finish(out, taken > 0 ? length : 0, finished);
        at_line_start_ = line_ended;
        if (!line_ended) return length;
    }
    out[length++] = '\r';
    out[length++] = '\n';
    at_line_start_ = true;
    if (in_headers_ && empty_line) in_headers_ = false;
    else if (!in_headers_ && body_lines_left_ > 0) --body_lines_left_;
    return length;
}
