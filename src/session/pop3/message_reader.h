// A message file sent as POP3 multi-line text, one piece per step: every line
// ends with CR LF whatever ended it in the file, a line beginning with "." gets
// one more ".", a line longer than 127 bytes goes out in pieces of at most 127
// bytes with nothing between them, every byte is data, and ".\r\n" ends the text.
// The file is read forward in blocks and is open only while it is being sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file.h"

class MessageReader {
public:
    MessageReader() = default;
    ~MessageReader() = default;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    enum class Opening {
        kOpened,
        kGone,    // no regular file there now (platform::InputFile)
        kNotNow,  // out of descriptors or memory: it may open a moment later
    };

    // Starts sending a file; body_lines < 0 sends it whole, otherwise the header
    // lines, the empty line after them and that many lines of the body. Unless
    // kOpened there is nothing to send. An empty file is sent as one empty line,
    // as established servers send it: some clients take a text of no lines for a
    // failed retrieval. A file that shrank since it was listed gives what is left.
    Opening Open(const char* path, std::int64_t body_lines = -1);
    // Why the last Open failed (platform::LastOpenError, taken at the failure).
    platform::OpenError OpenFailure() const { return open_failure_; }
    // The file being sent, once opened.
    const platform::InputFile& File() const { return file_; }
    // Writes the next piece to out (room for 127 bytes, a dot and CR LF) and gives
    // its length. *finished is set with the piece that is the end mark.
    std::size_t NextPiece(char* out, bool* finished);
    void Close();

private:
    // The byte `ahead` places past the read position, or -1 at the end or on failure.
    int Peek(std::size_t ahead) {
        if (position_ + ahead < filled_) return static_cast<unsigned char>(buffer_[position_ + ahead]);
        return PeekAfterReading(ahead);
    }
    int PeekAfterReading(std::size_t ahead);
    void Skip(std::size_t count) { position_ += count; }
    bool LineEndsHere();  // consumes the line end it finds
    bool TextIsOver();
    std::size_t Finish(char* out, std::size_t length, bool* finished);
    std::size_t WriteEndMark(char* out, bool* finished);
    std::size_t TakeBufferedPiece(char* out, bool* line_ended);
    std::size_t TakeWholeBufferedLine(char* out);
    // Bytes a piece may look at: 127 of the line and the CR LF after them.
    static constexpr std::size_t kPieceLookahead = 129;

    platform::InputFile file_;
    platform::OpenError open_failure_{platform::OpenFailure::NoFile, 0};
    std::unique_ptr<char[]> buffer_;  // taken at the first retrieval, kept for the next ones
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool failed_ = true;  // no open file, or a read failed
    bool at_end_ = false;
    bool mark_pending_ = false;  // the last line went out; ".\r\n" comes next
    bool at_line_start_ = true;
    bool in_headers_ = true;
    bool nothing_sent_ = true;           // no piece of the text yet: the end mark needs a line before it
    std::int64_t body_lines_left_ = -1;  // < 0: no limit
};
