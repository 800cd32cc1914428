// Arguments of command lines: the token after the command word, and message numbers.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies the text strictly between the first `start` and the first `end` character,
// both looked for among the first 101 characters of the line, into destination,
// cut to capacity - 1 characters and NUL-terminated. A character not found writes
// "The search symbol <c>was not found." to the console and gives an empty token.
// Returns the token's length.
std::size_t ExtractToken(const char* line, std::size_t line_length, char start, char end, char* destination,
                         std::size_t capacity);

// The argument of a command line: the text between its first blank and its carriage return.
std::size_t ExtractArgument(const char* line, std::size_t line_length, char* destination, std::size_t capacity);
// The same argument without a console line when a character is missing: for a
// line whose argument is only looked at, not acted on.
std::size_t PeekArgument(const char* line, std::size_t line_length, char* destination, std::size_t capacity);

// Reads a signed decimal number as strtol does: leading white space, an optional
// sign, the digits up to the first non-digit. No digits give 0; the value saturates
// far beyond the 32-bit range. *end receives the offset just past what was read.
std::int64_t ReadDecimal(const char* text, std::size_t length, std::size_t* end);

// The message number a token names, or 0 when it names none of count messages.
// *end, when given, receives ReadDecimal's end of the number.
int MessageNumberOf(const char* token, std::size_t length, int count, std::size_t* end = nullptr);
