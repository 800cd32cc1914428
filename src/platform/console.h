// Console: standard output and error in the order they were written, standard
// input, and the key wait.
#pragma once
#include <cstddef>

namespace platform {

// Writes to standard output (one write, so lines of different threads do not mix).
void WriteOut(const char* data, std::size_t size);
void WriteOut(const char* text);
void FlushOut();
// Flushes standard output first, then writes one line to standard error.
void WriteErrLine(const char* text);
// The one form of every failure line: the message followed directly by the code.
void WriteErrCode(const char* message, long code);

// From here on, console output is queued and written by one writer thread: a
// console that cannot keep up loses lines beyond queue_lines (a line
// "[N lines not shown]" says how many) and never makes a writer wait.
void StartConsoleWriter(std::size_t queue_lines);
// Waits (at most the given time) until the writer has written everything queued.
void DrainConsole(int milliseconds);

// Reads up to size bytes of standard input: >0 bytes, 0 at the end or on failure.
long ReadIn(char* buffer, std::size_t size);

// Waits for one key at the controlling terminal, read without echo; without a
// terminal it returns at once.
void WaitForKey();

}  // namespace platform
