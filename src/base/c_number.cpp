// Incremental C-notation number reader.
#include "base/c_number.h"

#include "base/limits.h"

namespace {
// At 2^32 a magnitude is outside the 32-bit range with either sign. One below it, times 16 plus
// 15, stays under 2^36, so the 64-bit arithmetic cannot overflow.
constexpr std::int64_t kBeyondInt32 = std::int64_t{1} << 32;
}

int CNumberReader::DigitValue(char c) const {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value < base_ ? value : -1;
}

// "0156" is read as a held zero, then base 8 at the 1, with magnitudes 1, 13 and 110.
bool CNumberReader::Accept(char c) {
    if (taken_ == limits::kMaxNumberChars) return false;
    if (taken_ == 0 && (c == '+' || c == '-')) {
        negative_ = c == '-';
        ++taken_;
        return true;
    }
    if (!base_known_) {
        // The first digit decides the base: "0x" hexadecimal, "0" octal, else decimal.
        if (leading_zero_ && (c == 'x' || c == 'X')) {
            base_ = 16;
            base_known_ = true;
            ++taken_;
            return true;
        }
        // The character after the zero is not taken yet but goes on to DigitValue, so the 8 in
        // "08" is refused and the value stays 0.
        if (leading_zero_) {
            base_ = 8;
            base_known_ = true;
        } else if (c == '0') {
            leading_zero_ = true;
            ++digits_;
            ++taken_;
            return true;
        } else {
            base_known_ = true;
        }
    }
    int digit = DigitValue(c);
    if (digit < 0) return false;
    // Later digits are still taken up to the length limit, only no longer added.
    if (magnitude_ < kBeyondInt32) magnitude_ = magnitude_ * base_ + digit;
    ++digits_;
    ++taken_;
    return true;
}

std::int32_t CNumberReader::Value() const {
    std::int64_t value = negative_ ? -magnitude_ : magnitude_;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}
