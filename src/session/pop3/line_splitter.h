// Received bytes cut into the lines the command processor sees: a line ends with
// its line feed, or after 127 bytes, whichever comes first. Bytes of pipelined
// commands stay in the buffer for the next line.
#pragma once
#include <cstddef>

#include "base/limits.h"

class LineSplitter {
public:
    // Length of the complete line at the front, or 0 when more bytes are needed.
    std::size_t CompleteLineLength() const;
    // Whether a further complete line follows the one at the front.
    bool HasTwoCompleteLines() const;
    // Takes the complete line at the front (CompleteLineLength() > 0).
    const char* TakeLine(std::size_t length);
    // Room for new bytes at the back; makes room first by moving unread bytes forward.
    char* Space(std::size_t* room);
    void Added(std::size_t count) { end_ += count; }
    // Forgets every byte not yet taken: after STLS they were sent in the clear.
    void Clear() { start_ = end_ = 0; }

private:
    std::size_t LineLengthFrom(std::size_t from) const;

    char bytes_[limits::kCommandReceiveBlock];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};
