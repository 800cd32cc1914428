// The strict decimal reader shared by the settings, the store's file names and
// the protocols' numbers.
#include "base/decimal.h"

bool ReadDecimalDigits(std::string_view text, std::size_t max_digits, std::uint64_t* value, std::size_t* used) {
    std::uint64_t number = 0;
    std::size_t count = 0;
    for (; count < text.size() && text[count] >= '0' && text[count] <= '9'; ++count) {
        if (count == max_digits) return false;
        number = number * 10 + static_cast<std::uint64_t>(text[count] - '0');
    }
    if (count == 0) return false;
    *value = number;
    *used = count;
    return true;
}

bool ParseDecimalDigits(std::string_view text, std::size_t max_digits, std::uint64_t* value) {
    std::size_t used = 0;
    return ReadDecimalDigits(text, max_digits, value, &used) && used == text.size();
}
