// What the console commands write to standard output: text, numbers, line breaks.
#pragma once
#include <cstdint>

// Text without a line end; it reaches the screen with the next line break or read.
void WriteText(const char* text);
void WriteSigned(std::int64_t value);
void WriteUnsigned(std::uint64_t value);
// A line end followed by a flush, so each finished line is on the screen at once.
void LineBreak();
// A whole line and its end in one write, so that no other thread's output comes
// between them once the server runs; flushed as LineBreak.
void WriteLine(const char* text);
