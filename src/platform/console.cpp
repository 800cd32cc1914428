// Console output, the same on every platform: C stdio, flushed where the order
// of standard output and standard error matters.
#include "platform/console.h"

#include "base/limits.h"

#include <cstdio>
#include <cstring>

namespace platform {

void WriteOut(const char* data, std::size_t size) { std::fwrite(data, 1, size, stdout); }
void WriteOut(const char* text) { WriteOut(text, std::strlen(text)); }
void FlushOut() { std::fflush(stdout); }

void WriteErrLine(const char* text) {
    std::fflush(stdout);
    std::size_t length = std::strlen(text);
    // One buffer, one write: the line and its end are never split by another thread.
    char line[limits::kConsoleLineSize];
    if (length > sizeof line - 2) length = sizeof line - 2;
    std::memcpy(line, text, length);
    line[length] = '\n';
    std::fwrite(line, 1, length + 1, stderr);
    std::fflush(stderr);
}

void WriteErrCode(const char* message, long code) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%ld", message, code);
    WriteErrLine(line);
}

}  // namespace platform
