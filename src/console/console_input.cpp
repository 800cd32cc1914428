// The console's word and number reader over a block-buffered input source.
#include "console/console_input.h"

#include "platform/console.h"
#include "base/word_reader.h"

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

// The next byte without consuming it, or kEndOfText. Blocks for more input only when
// everything read so far has been used.
int ConsoleInput::Peek() {
    if (next_ == filled_ && !ended_) Refill();
    if (next_ == filled_) return kEndOfText;
    return static_cast<unsigned char>(block_[next_]);
}

bool ConsoleInput::ReadWord(char* word, std::size_t size) { return ::ReadWord(*this, word, size) >= 0; }

bool ConsoleInput::ReadNumber(std::int32_t* value) {
    bool has_digits = false;
    return ReadCNumber(*this, value, &has_digits);
}

bool ConsoleInput::ReadRestOfLine(char* text, std::size_t size) {
    int c = Peek();
    while (c == ' ' || c == '\t') {
        Advance();
        c = Peek();
    }
    std::size_t kept = 0;
    bool any = false, cut = false;
    for (; c != kEndOfText && c != '\n'; c = Peek()) {
        Advance();
        any = true;
        if (kept + 1 < size) text[kept++] = static_cast<char>(c);
        else cut = true;
    }
    if (c == '\n') Advance();
    // A cut text keeps its full length, so that a check of the length still sees it too long.
    while (!cut && kept > 0 && IsWhiteSpace(text[kept - 1])) --kept;
    text[kept] = '\0';
    return any || c == '\n';
}
