// How one received line or sent reply is recorded: in the transcript as the exact
// bytes, on the console (when the echo is on) with control characters made visible,
// and in both with the argument of PASS and the responses of AUTH left out; and how the console lines
// quote a user name, with the same escapes.
#pragma once
#include <cstddef>

#include "session/transcript.h"

// A user name as the console lines quote it: its first kShownNameBytes bytes,
// every control byte, '"' and the backslash as \xHH, NUL-terminated.
inline constexpr std::size_t kShownNameBytes = 64;
struct ShownName {
    char Text[4 * kShownNameBytes + 1];
};
ShownName ShowName(const char* name, std::size_t length);

class DialogueRecord {
public:
    DialogueRecord(const char* data, std::size_t length) : data_(data), length_(length) {}

    // For received lines: a line beginning with "PASS " in any letter case keeps
    // only those five characters and its trailing line end; one beginning with
    // "AUTH " keeps the command and its mechanism, its initial response shown as
    // "****"; an answer to an AUTH challenge (sasl_response) is "****" and its line
    // end. The further pieces of such a line (over 127 bytes) keep their line end
    // only. *masking carries the "inside a masked line" state from one piece to the next.
    void MaskPassword(bool* masking, bool sasl_response = false);
    // "S:  " or "R:  ", the text, and a line break, in one write to standard output.
    void Echo(const char* tag) const;
    // Bytes WriteTo adds to the transcript, before the text form.
    std::size_t RecordedLength(const char* tag) const;
    // The tag ("S: " or "R: ") and the text, in text form.
    void WriteTo(SessionTranscript& transcript, const char* tag) const;

private:
    void KeepHead(std::size_t head, const char* mask);

    const char* data_;
    std::size_t length_;
    const char* mask_ = "";       // shown in place of what was masked
    const char* tail_ = nullptr;  // the line end kept after a masked head
    std::size_t tail_length_ = 0;
};
