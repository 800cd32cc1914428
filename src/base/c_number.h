// Numbers in C notation ("110", "0x6E", "0156", "-5"), read one character at a
// time from a stream: conf.inf and the console's chport both read them this way.
#pragma once
#include <cstddef>
#include <cstdint>

class CNumberReader {
public:
    // Offers the next character; true when it belongs to the number and was taken.
    // A refused character is left for whatever reads next.
    bool Accept(char c);
    bool HasDigits() const { return digits_ > 0; }
    // The value, saturated to the 32-bit range; 0 without digits.
    std::int32_t Value() const;

private:
    int DigitValue(char c) const;
    std::size_t taken_ = 0;
    int base_ = 10;
    bool negative_ = false;
    bool base_known_ = false;
    bool leading_zero_ = false;
    int digits_ = 0;
    std::int64_t magnitude_ = 0;  // stops growing once beyond the 32-bit range
};
