// Words and numbers read one after another from the operator's input, across lines.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/limits.h"

// Gives up to size bytes of input: >0 bytes stored, 0 at the end of input or on failure.
using InputSource = long (*)(void* context, char* buffer, std::size_t size);

// Standard input, with standard output flushed first so that the prompt and every
// reply are on the screen before the program waits.
long ReadOperatorInput(void* context, char* buffer, std::size_t size);

class ConsoleInput {
public:
    explicit ConsoleInput(InputSource source = ReadOperatorInput, void* context = nullptr)
        : source_(source), context_(context) {}

    // Skips white space, then consumes the whole word up to the next white space
    // (left unread) or the end of input; stores its first size - 1 characters,
    // NUL-terminated. False when the input ends before a word begins.
    bool ReadWord(char* word, std::size_t size);

    // Skips white space, then takes a number in C notation; the first character the
    // number refuses stays unread. No digits gives 0. False when the input ends
    // before anything but white space came.
    bool ReadNumber(std::int32_t* value);

    // Skips blanks and tabs, then takes the rest of the line up to its line end
    // (consumed), without trailing white space, cut to size - 1 characters (a cut
    // text keeps its trailing white space, and so all size - 1 of them). False
    // when the input ends before anything but white space.
    bool ReadRestOfLine(char* text, std::size_t size);

    // The operator's input as a source for the word reader.
    int Peek();
    void Advance() { ++next_; }

private:
    static constexpr std::size_t kBlockSize = limits::kTextReadBlock;

    void Refill();

    InputSource source_;
    void* context_;
    char block_[kBlockSize] = {};
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;  // once the input has ended, it is never read again
};
