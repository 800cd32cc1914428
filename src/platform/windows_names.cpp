// The Windows file-name rule, kept free of any Windows call so that it builds and
// is tested on every platform.
#include <cstring>

#include "platform/fs.h"

namespace platform {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(const char* a, std::size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (Upper(a[i]) != b[i]) return false;
    }
    return true;
}

bool IsDeviceDigit(char c) {
    // Windows also takes the superscript digits of code page 1252 as COM/LPT numbers.
    return (c >= '1' && c <= '9') || c == '\xB9' || c == '\xB2' || c == '\xB3';
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 name a device in every directory,
// whatever extension follows them; blanks before the extension do not count.
bool IsDeviceName(const char* name, std::size_t length) {
    std::size_t base = 0;
    while (base < length && name[base] != '.') ++base;
    while (base > 0 && name[base - 1] == ' ') --base;
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices) {
        if (SameLetters(name, base, device)) return true;
    }
    return base == 4 && (SameLetters(name, 3, "COM") || SameLetters(name, 3, "LPT")) && IsDeviceDigit(name[3]);
}

// A name of the 8.3 form with "~" and a digit in its base may be the short alias
// of a longer name in the same directory (BOBBYT~1 for bobbytables).
bool MayBeShortAlias(const char* name, std::size_t length) {
    std::size_t base = 0;
    while (base < length && name[base] != '.') ++base;
    if (base > 8 || length - base > 4) return false;
    for (std::size_t i = 0; i + 1 < base; ++i) {
        if (name[i] == '~' && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
    }
    return false;
}

}  // namespace

bool IsWindowsSafeName(const char* name, std::size_t length) {
    if (length == 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Control characters and the characters that no Windows name may hold;
        // ':' would also name a drive or a stream of another file.
        if (c < 32 || std::strchr("<>:\"|?*", c) != nullptr) return false;
    }
    // Windows drops trailing dots and blanks, so "bob." and "bob " would be bob.
    char last = name[length - 1];
    if (last == '.' || last == ' ') return false;
    return !IsDeviceName(name, length) && !MayBeShortAlias(name, length);
}

}  // namespace platform
