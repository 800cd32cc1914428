// Console output, the same on every platform: C stdio, flushed where the order
// of standard output and standard error matters; and the choice of console input.
#include "platform/console.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Set once, before the console reads, on the thread that reads it.
const char* scripted_input = nullptr;
std::size_t scripted_left = 0;

// Set once, before any output: the one stream that takes both kinds of output.
std::FILE* output_file = nullptr;

std::FILE* Out() { return output_file != nullptr ? output_file : stdout; }
std::FILE* Err() { return output_file != nullptr ? output_file : stderr; }

}  // namespace

bool SendConsoleOutputTo(const char* path) {
    output_file = std::fopen(path, "ab");
    return output_file != nullptr;
}

void UseScriptedInput(const char* text) {
    scripted_input = text;
    scripted_left = std::strlen(text);
}

long ReadIn(char* buffer, std::size_t size) {
    if (scripted_input == nullptr) return ReadStandardInput(buffer, size);
    std::size_t taken = scripted_left < size ? scripted_left : size;
    std::memcpy(buffer, scripted_input, taken);
    scripted_input += taken;
    scripted_left -= taken;
    return static_cast<long>(taken);
}

void WriteOut(const char* data, std::size_t size) { std::fwrite(data, 1, size, Out()); }
void WriteOut(const char* text) { WriteOut(text, std::strlen(text)); }
void FlushOut() { std::fflush(Out()); }

void WriteErrLine(const char* text) {
    std::fflush(Out());
    std::size_t length = std::strlen(text);
    // One buffer, one write: the line and its end are never split by another thread.
    char line[512];
    if (length > sizeof line - 2) length = sizeof line - 2;
    std::memcpy(line, text, length);
    line[length] = '\n';
    std::fwrite(line, 1, length + 1, Err());
    std::fflush(Err());
}

void WriteErrCode(const char* message, long code) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%ld", message, code);
    WriteErrLine(line);
}

}  // namespace platform
