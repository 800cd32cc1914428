// DecodeBase64.
#include "base/base64.h"

namespace {

// The value of a base64 character, or -1 for any other byte ('=' included).
int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// How many of a group's four characters are padding: none, or the last one or two.
int PaddingOf(std::string_view group) {
    if (group[3] != '=') return 0;
    return group[2] == '=' ? 2 : 1;
}

// One group of four into up to three bytes; false when it is malformed. Only
// the last group may be padded, and the bits the padding leaves over are zero,
// so that each byte string has exactly one encoding.
bool DecodeGroup(std::string_view group, bool last, char* out, std::size_t* used) {
    int padding = PaddingOf(group);
    if (padding > 0 && !last) return false;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        int sextet = i < 4 - padding ? SextetOf(group[static_cast<std::size_t>(i)]) : 0;
        if (sextet < 0) return false;
        value = (value << 6) | static_cast<unsigned>(sextet);
    }
    if (padding == 1 && (value & 0xFF) != 0) return false;
    if (padding == 2 && (value & 0xFFFF) != 0) return false;
    std::size_t bytes = static_cast<std::size_t>(3 - padding);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (16 - 8 * i)) & 0xFF);
    *used = bytes;
    return true;
}

}  // namespace

bool DecodeBase64(std::string_view text, char* out, std::size_t capacity, std::size_t* length) {
    *length = 0;
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > capacity + 2) return false;
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        char bytes[3];
        std::size_t used = 0;
        if (!DecodeGroup(text.substr(at, 4), at + 4 == text.size(), bytes, &used)) return false;
        if (written + used > capacity) return false;
        for (std::size_t i = 0; i < used; ++i) out[written + i] = bytes[i];
        written += used;
    }
    *length = written;
    return true;
}
