// Argument extraction and message numbers.
#include "session/pop3/arguments.h"

#include <cstring>

#include "platform/console.h"
#include "base/limits.h"
#include "base/white_space.h"

namespace {

const char* FindInWindow(const char* line, std::size_t line_length, char wanted) {
    std::size_t window = line_length < limits::kTokenWindow ? line_length : limits::kTokenWindow;
    return static_cast<const char*>(std::memchr(line, wanted, window));
}

void ReportMissingSymbol(char symbol) {
    static constexpr char kBefore[] = "The search symbol ";
    static constexpr char kAfter[] = "was not found.\n";
    char text[sizeof kBefore + sizeof kAfter];
    std::memcpy(text, kBefore, sizeof kBefore - 1);
    text[sizeof kBefore - 1] = symbol;
    std::memcpy(text + sizeof kBefore, kAfter, sizeof kAfter - 1);
    platform::WriteOut(text, sizeof kBefore + sizeof kAfter - 1);
    platform::FlushOut();
}

}  // namespace

namespace {

// A character not found is reported on the console only when asked for.
std::size_t TakeToken(const char* line, std::size_t line_length, char start, char end, char* destination,
                      std::size_t capacity, bool report) {
    const char* end_at = FindInWindow(line, line_length, end);
    if (end_at == nullptr && report) ReportMissingSymbol(end);
    const char* start_at = FindInWindow(line, line_length, start);
    if (start_at == nullptr && report) ReportMissingSymbol(start);
    std::size_t length = 0;
    if (end_at != nullptr && start_at != nullptr && start_at < end_at) {
        length = static_cast<std::size_t>(end_at - start_at - 1);
        if (length > capacity - 1) length = capacity - 1;
        std::memcpy(destination, start_at + 1, length);
    }
    destination[length] = '\0';
    return length;
}

}  // namespace

std::size_t ExtractToken(const char* line, std::size_t line_length, char start, char end, char* destination,
                         std::size_t capacity) {
    return TakeToken(line, line_length, start, end, destination, capacity, true);
}

std::size_t ExtractArgument(const char* line, std::size_t line_length, char* destination, std::size_t capacity) {
    return TakeToken(line, line_length, ' ', '\r', destination, capacity, true);
}

std::size_t PeekArgument(const char* line, std::size_t line_length, char* destination, std::size_t capacity) {
    return TakeToken(line, line_length, ' ', '\r', destination, capacity, false);
}

std::int64_t ReadDecimal(const char* text, std::size_t length, std::size_t* end) {
    constexpr std::int64_t kSaturation = std::int64_t{1} << 40;
    std::size_t i = 0;
    while (i < length && IsWhiteSpace(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t digits_from = i;
    std::int64_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < kSaturation) value = value * 10 + (text[i] - '0');
    }
    *end = i > digits_from ? i : 0;
    return negative ? -value : value;
}

int MessageNumberOf(const char* token, std::size_t length, int count, std::size_t* end) {
    std::size_t ignored;
    std::int64_t value = ReadDecimal(token, length, end != nullptr ? end : &ignored);
    return value >= 1 && value <= count ? static_cast<int>(value) : 0;
}
