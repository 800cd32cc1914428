// Words and C-notation numbers read from a character source, the one way conf.inf,
// settings.inf, password.inf and the operator's console are read.
//
// A source is anything with `int Peek()` (the next byte as 0-255, or kEndOfText)
// and `void Advance()` (consumes the byte Peek gave). Reading never looks further
// ahead than one byte, so a source may block for more input only in Peek.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/c_number.h"
#include "base/white_space.h"

inline constexpr int kEndOfText = -1;

// Passes over white space; false when the text ends before anything else comes.
template <class Source>
bool SkipWhiteSpace(Source& source) {
    for (int c = source.Peek(); c != kEndOfText; c = source.Peek()) {
        if (!IsWhiteSpace(c)) return true;
        source.Advance();
    }
    return false;
}

// Skips white space, then consumes the whole word up to the next white space (left
// unread) or the end; stores its first size - 1 characters, NUL-terminated. Gives
// the stored length, or -1 when the text ends before a word begins (word is then "").
template <class Source>
long ReadWord(Source& source, char* word, std::size_t size) {
    word[0] = '\0';
    if (!SkipWhiteSpace(source)) return -1;
    std::size_t kept = 0;
    for (int c = source.Peek(); c != kEndOfText && !IsWhiteSpace(c); c = source.Peek()) {
        source.Advance();
        if (kept + 1 < size) word[kept++] = static_cast<char>(c);
    }
    word[kept] = '\0';
    return static_cast<long>(kept);
}

// Skips white space, then takes a number in C notation; the first character the
// number refuses stays unread. *has_digits tells whether any digit came (the value
// is 0 without). False when the text ends before anything but white space.
template <class Source>
bool ReadCNumber(Source& source, std::int32_t* value, bool* has_digits) {
    if (!SkipWhiteSpace(source)) return false;
    CNumberReader number;
    for (int c = source.Peek(); c != kEndOfText && number.Accept(static_cast<char>(c)); c = source.Peek())
        source.Advance();
    *value = number.Value();
    *has_digits = number.HasDigits();
    return true;
}

// A NUL-terminated text as a source.
class TextSource {
public:
    explicit TextSource(const char* text) : next_(text) {}
    int Peek() const { return *next_ != '\0' ? static_cast<unsigned char>(*next_) : kEndOfText; }
    void Advance() { ++next_; }

private:
    const char* next_;
};
