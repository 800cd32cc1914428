// Console: standard output and error in the order they were written, standard
// input, the key wait and the read of a line without echo.
#pragma once
#include <cstddef>
#include <cstdint>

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
// A new bound for the writer's queue (the lines already queued stay); nothing
// before the writer runs.
void SetConsoleQueueLines(std::size_t queue_lines);
// Lines dropped since the process started, as "[N lines not shown]" counted them.
std::uint64_t ConsoleLinesDropped();
// Waits (at most the given time) until the writer has written everything queued.
void DrainConsole(int milliseconds);

// Sends console output, standard output and standard error alike, to the end of
// the file at path in place of the standard streams: for a process without a
// console, such as a Windows service. Call it before any output; false when the
// file cannot be opened (the output then stays where it was).
bool SendConsoleOutputTo(const char* path);

// From here on, standard output leaves out empty lines: for a run that prints the
// console's replies as plain lines, without the blank lines that part them at the
// prompt. Call it before any output.
void LeaveOutEmptyLines();

// Reads up to size bytes of console input: >0 bytes, 0 at the end or on failure.
// The input is standard input, or the scripted text once UseScriptedInput was called.
long ReadIn(char* buffer, std::size_t size);

// Makes the console input the given text, which then ends, in place of standard
// input: for a process that has none, such as a Windows service. The text must
// outlive the process's reading; call it before the console reads.
void UseScriptedInput(const char* text);

// Standard input itself (the backend's part of ReadIn): >0 bytes, 0 at its end,
// -1 on failure.
long ReadStandardInput(char* buffer, std::size_t size);

// Waits for one key at the controlling terminal, read without echo; without a
// terminal it returns at once.
void WaitForKey();

// True when standard input is a terminal (a console on Windows), not a pipe or a file.
bool StandardInputIsTerminal();

enum class HiddenLine {
    Read,     // the line, without its end
    TooLong,  // the line did not fit; the rest of it was read and dropped
    Ended,    // the input ended, or failed, before anything was read
};

// Writes prompt to standard error and reads one line from the terminal at standard
// input with its echo off, into line[size] (NUL-terminated). The terminal is put
// back as it was however the read ends, also when a request to terminate
// (Ctrl-C) ends the process meanwhile.
HiddenLine ReadLineWithoutEcho(const char* prompt, char* line, std::size_t size);

// Puts the terminal back as ReadLineWithoutEcho found it while such a read is
// under way; nothing otherwise. The end of the process calls it.
void RestoreTerminal();

// The backend's part of ReadLineWithoutEcho: turns the echo of the terminal at
// standard input off, keeping its state (nothing when it is no terminal); and
// puts that state back, once, true when it did (also from another thread).
void TurnEchoOff();
bool PutEchoBack();

}  // namespace platform
