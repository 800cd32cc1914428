// The one strict reader of decimal numbers: digits only, no sign, no blanks, and
// a bound on their count. Each caller adds its own rules around it (a sign, a
// leading zero, what may follow the digits, a range).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads the run of decimal digits at the start of text into *value and gives
// their count in *used. False when text starts with no digit or the run is
// longer than max_digits. Up to 19 digits the value is exact; a longer run
// wraps, so only its syntax is of use.
bool ReadDecimalDigits(std::string_view text, std::size_t max_digits, std::uint64_t* value, std::size_t* used);

// The whole of text is one to max_digits decimal digits (at most 19).
bool ParseDecimalDigits(std::string_view text, std::size_t max_digits, std::uint64_t* value);
