// Error texts on Windows: FormatMessage of the system's message table, which
// holds the socket errors (WSAE...) too.
#include "platform/error_text.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace platform {
namespace {

// The table's texts end with ".\r\n"; the caller's sentence has its own end.
void DropTrailingEnd(char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = '\0';
}

}  // namespace

ErrorText DescribeError(int code) {
    ErrorText error{};
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), error.Text, sizeof error.Text, nullptr);
    if (length == 0) std::snprintf(error.Text, sizeof error.Text, "error %d", code);
    DropTrailingEnd(error.Text);
    return error;
}

}  // namespace platform
