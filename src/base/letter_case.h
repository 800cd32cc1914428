// Protocol keywords are compared without regard to ASCII letter case (RFC 1939
// section 3, RFC 5321 section 2.4); the locale never plays a part.
#pragma once
#include <cstddef>
#include <cstring>

inline char UpperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether text[0, length) begins with prefix, which is written in upper case.
inline bool StartsWithNoCase(const char* text, std::size_t length, const char* prefix) {
    std::size_t prefix_length = std::strlen(prefix);
    if (length < prefix_length) return false;
    for (std::size_t i = 0; i < prefix_length; ++i) {
        if (UpperCase(text[i]) != prefix[i]) return false;
    }
    return true;
}
