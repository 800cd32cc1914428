// Un-dot-stuffing of LMTP message data, without any I/O: the bytes after DATA in,
// message bytes and the end of data out. A line that begins with a dot loses that
// dot, and a line that is only a dot (ended by CR LF or a bare LF) ends the data.
// The bytes may arrive split anywhere.
#pragma once
#include <cstddef>

class DotUnstuffing {
public:
    // What one step gives: a piece of the message (Length 0: none), how many of
    // the bytes offered it took, and whether the end line was among them.
    struct Piece {
        const char* Bytes = nullptr;
        std::size_t Length = 0;
        std::size_t Taken = 0;
        bool EndOfData = false;
    };

    // The next byte begins the first line of a message.
    void Start() { line_ = Line::Start; }
    // Takes bytes up to the next piece of message, or to the end of data, or all
    // of them. Call again with the bytes not taken until it has taken all or the
    // end was given; the bytes after the end line belong to what follows the data.
    Piece Next(const char* data, std::size_t size);

private:
    enum class Line { Start, Inside, AfterDot, AfterDotCr };

    Line line_ = Line::Start;
};
