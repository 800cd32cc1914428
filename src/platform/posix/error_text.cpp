// Error texts on POSIX: strerror_r, in whichever of its two forms the C library has.
#include "platform/error_text.h"

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The XSI form fills the buffer and gives 0; the GNU form gives the text.
[[maybe_unused]] const char* TextOf(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* TextOf(const char* result, const char*) { return result; }

}  // namespace

ErrorText DescribeError(int code) {
    ErrorText error{};
    char buffer[sizeof error.Text] = {};
    const char* text = TextOf(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text != nullptr) std::snprintf(error.Text, sizeof error.Text, "%s", text);
    else std::snprintf(error.Text, sizeof error.Text, "error %d", code);
    return error;
}

}  // namespace platform
