// The console's word and number reader over a block-buffered input source.
#include "console/console_input.h"

#include "platform/console.h"
#include "base/c_number.h"
#include "base/white_space.h"

long ReadOperatorInput(void*, char* buffer, std::size_t size) {
    platform::FlushOut();
    return platform::ReadIn(buffer, size);
}

void ConsoleInput::Refill() {
    long got = source_(context_, block_, sizeof block_);
    next_ = 0;
    filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    ended_ = got <= 0;
}

// The next byte without consuming it, or kEnd. Blocks for more input only when
// everything read so far has been used.
int ConsoleInput::Peek() {
    if (next_ == filled_ && !ended_) Refill();
    if (next_ == filled_) return kEnd;
    return static_cast<unsigned char>(block_[next_]);
}

bool ConsoleInput::SkipWhiteSpace() {
    for (int c = Peek(); c != kEnd; c = Peek()) {
        if (!IsWhiteSpace(c)) return true;
        Advance();
    }
    return false;
}

bool ConsoleInput::ReadWord(char* word, std::size_t size) {
    if (!SkipWhiteSpace()) return false;
    std::size_t kept = 0;
    for (int c = Peek(); c != kEnd && !IsWhiteSpace(c); c = Peek()) {
        Advance();
        if (kept + 1 < size) word[kept++] = static_cast<char>(c);
    }
    word[kept] = '\0';
    return true;
}

bool ConsoleInput::ReadNumber(std::int32_t* value) {
    if (!SkipWhiteSpace()) return false;
    CNumberReader number;
    for (int c = Peek(); c != kEnd && number.Accept(static_cast<char>(c)); c = Peek()) Advance();
    *value = number.Value();
    return true;
}
