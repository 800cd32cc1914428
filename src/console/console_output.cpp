// Console output over the platform's standard output.
#include "console/console_output.h"

#include <charconv>
#include <string>

#include "platform/console.h"

namespace {

template <typename Number>
void WriteNumber(Number value) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars never runs out of room here.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    // to_chars writes no terminating NUL, so the length has to go along.
    platform::WriteOut(digits, static_cast<std::size_t>(result.ptr - digits));
}

}  // namespace

void WriteText(const char* text) { platform::WriteOut(text); }
void WriteSigned(std::int64_t value) { WriteNumber(value); }
void WriteUnsigned(std::uint64_t value) { WriteNumber(value); }

void LineBreak() {
    platform::WriteOut("\n", 1);
    platform::FlushOut();
}

void WriteLine(const char* text) {
    std::string line(text);
    line += '\n';
    platform::WriteOut(line.data(), line.size());
    platform::FlushOut();
}
