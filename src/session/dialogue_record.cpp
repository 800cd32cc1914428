// DialogueRecord.
#include "session/dialogue_record.h"

#include <cstring>

#include "base/letter_case.h"
#include "base/limits.h"
#include "platform/console.h"

namespace {

std::size_t TrailingLineEndLength(const char* data, std::size_t length) {
    std::size_t count = 0;
    while (count < length && (data[length - 1 - count] == '\r' || data[length - 1 - count] == '\n')) ++count;
    return count;
}

// Bytes that could steer the operator's terminal are shown as \xHH.
bool NeedsEscape(unsigned char c) { return (c < 32 && c != '\t' && c != '\r' && c != '\n') || c == 127; }

// A carriage return is shown as it is only where it ends the line: anywhere else
// it would take the cursor back over what the echo has just shown.
bool IsLoneCarriageReturn(const char* data, std::size_t length, std::size_t i) {
    return data[i] == '\r' && i + 1 < length && data[i + 1] != '\n';
}

bool EchoNeedsEscape(const char* data, std::size_t length, std::size_t i) {
    return NeedsEscape(static_cast<unsigned char>(data[i])) || IsLoneCarriageReturn(data, length, i);
}

// Inside a quoted name every control byte, the quote and the backslash are
// escaped: what a client names can neither break the line nor end the quotes
// early and forge the rest of it for a program that reads the log.
bool QuotedNeedsEscape(const char* data, std::size_t, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    return c < 32 || c == 127 || c == '"' || c == '\\';
}

using EscapeRule = bool (*)(const char* data, std::size_t length, std::size_t i);

std::size_t AppendEscaped(char* out, const char* data, std::size_t length, EscapeRule needs_escape) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!needs_escape(data, length, i)) {
            out[used++] = static_cast<char>(c);
            continue;
        }
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = kHex[c >> 4];
        out[used++] = kHex[c & 15];
    }
    return used;
}

// Where the mechanism ends in an AUTH line's text (its line end left out): at
// the blank before the initial response, or at the end when there is none.
std::size_t AuthHeadLength(const char* data, std::size_t length) {
    const void* blank = std::memchr(data + 5, ' ', length - 5);
    return blank == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(blank) - data);
}

}  // namespace

void DialogueRecord::MaskPassword(bool* masking, bool sasl_response) {
    bool line_ends = length_ > 0 && data_[length_ - 1] == '\n';
    std::size_t end_length = TrailingLineEndLength(data_, length_);
    if (*masking) {
        KeepHead(0, "");
    } else if (sasl_response) {
        KeepHead(0, "****");
        *masking = !line_ends;
        return;
    } else if (StartsWithNoCase(data_, length_, "PASS ")) {
        KeepHead(5, "");
        *masking = !line_ends;
        return;
    } else if (StartsWithNoCase(data_, length_, "AUTH ")) {
        std::size_t text_length = length_ - end_length;
        std::size_t head = text_length < 5 ? text_length : AuthHeadLength(data_, text_length);
        // A piece that does not end the line may hide a response in the rest.
        if (head < text_length) KeepHead(head, " ****");
        *masking = !line_ends;
        return;
    }
    *masking = *masking && !line_ends;
}

// The first head bytes, then mask, then the line end that follows the masked part.
void DialogueRecord::KeepHead(std::size_t head, const char* mask) {
    std::size_t end_length = TrailingLineEndLength(data_, length_);
    std::size_t kept_end = end_length > length_ - head ? length_ - head : end_length;
    tail_ = data_ + length_ - kept_end;
    tail_length_ = kept_end;
    length_ = head;
    mask_ = mask;
}

void DialogueRecord::Echo(const char* tag) const {
    // Each byte becomes at most four; a tag of four and a line break come around them.
    char line[4 + 4 * limits::kReplySize + 1];
    std::size_t used = 0;
    line[used++] = tag[0];
    line[used++] = ':';
    line[used++] = ' ';
    line[used++] = ' ';
    used += AppendEscaped(line + used, data_, length_, EchoNeedsEscape);
    used += AppendEscaped(line + used, mask_, std::strlen(mask_), EchoNeedsEscape);
    used += AppendEscaped(line + used, tail_, tail_length_, EchoNeedsEscape);
    line[used++] = '\n';
    platform::WriteOut(line, used);
    platform::FlushOut();
}

std::size_t DialogueRecord::RecordedLength(const char* tag) const {
    return std::strlen(tag) + length_ + std::strlen(mask_) + tail_length_;
}

void DialogueRecord::WriteTo(SessionTranscript& transcript, const char* tag) const {
    transcript.Write(tag, std::strlen(tag));
    transcript.Write(data_, length_);
    if (mask_[0] != '\0') transcript.Write(mask_, std::strlen(mask_));
    if (tail_length_ > 0) transcript.Write(tail_, tail_length_);
}

ShownName ShowName(const char* name, std::size_t length) {
    ShownName shown;
    if (length > kShownNameBytes) length = kShownNameBytes;
    std::size_t used = AppendEscaped(shown.Text, name, length, QuotedNeedsEscape);
    shown.Text[used] = '\0';
    return shown;
}
