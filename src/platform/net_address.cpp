// The parts of the address type that are the same on every platform: one text
// form everywhere, whatever the C library's inet_ntop would make of the rarer
// IPv6 forms (glibc writes ::1:2 as "::0.1.0.2").
#include "platform/net.h"

#include <cstdio>

#include "platform/socket_address.h"

namespace platform {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

struct ZeroRun {
    int Start = -1;
    int Length = 0;
};

// The first longest run of two or more zero groups, the one RFC 5952 writes as "::".
ZeroRun LongestZeroRun(const std::uint16_t (&groups)[8]) {
    ZeroRun best, current;
    for (int i = 0; i < 8; ++i) {
        if (groups[i] != 0) {
            current = ZeroRun{};
            continue;
        }
        if (current.Length++ == 0) current.Start = i;
        if (current.Length > best.Length) best = current;
    }
    return best.Length >= 2 ? best : ZeroRun{};
}

void FormatIPv6(const std::uint8_t* bytes, char* text, std::size_t size) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    ZeroRun run = LongestZeroRun(groups);
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        if (i == run.Start) {
            at += static_cast<std::size_t>(std::snprintf(text + at, size - at, "::"));
            i += run.Length - 1;
            continue;
        }
        const char* separator = i == 0 || i == run.Start + run.Length ? "" : ":";
        at += static_cast<std::size_t>(std::snprintf(text + at, size - at, "%s%x", separator, groups[i]));
    }
}

}  // namespace

AddressText FormatAddress(const NetAddress& address) {
    AddressText text{};
    NetAddress shown = Unmapped(address);
    if (shown.Family == AddressFamily::IPv4) {
        const std::uint8_t* b = shown.Bytes;
        std::snprintf(text.Text, sizeof text.Text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else {
        FormatIPv6(shown.Bytes, text.Text, sizeof text.Text);
    }
    return text;
}

bool IsIPv4Mapped(const NetAddress& address) {
    return address.Family == AddressFamily::IPv6 &&
           std::memcmp(address.Bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

NetAddress Unmapped(const NetAddress& address) {
    if (!IsIPv4Mapped(address)) return address;
    NetAddress result;
    std::memcpy(result.Bytes, address.Bytes + 12, 4);
    result.Port = address.Port;
    return result;
}

bool IsLoopback(const NetAddress& address) {
    NetAddress plain = Unmapped(address);
    if (plain.Family == AddressFamily::IPv4) return plain.Bytes[0] == 127;
    static constexpr std::uint8_t kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(plain.Bytes, kIPv6Loopback, sizeof kIPv6Loopback) == 0;
}

bool ParseAddress(std::string_view text, NetAddress* address) {
    // The C string form would stop at a NUL and take "::1\0junk" as "::1".
    char terminated[kAddressTextSize];
    if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return false;
    terminated[text.copy(terminated, text.size())] = '\0';
    return ParseAddress(terminated, address);
}

std::uint32_t ParseIPv4(const char* text) { return inet_addr(text); }

bool ParseAddress(const char* text, NetAddress* address) {
    // inet_pton, unlike inet_addr, takes exactly four decimal parts without
    // leading zeros for IPv4, and neither takes a name.
    NetAddress parsed;
    if (inet_pton(AF_INET, text, parsed.Bytes) != 1) {
        if (inet_pton(AF_INET6, text, parsed.Bytes) != 1) return false;
        parsed.Family = AddressFamily::IPv6;
    }
    *address = parsed;
    return true;
}

}  // namespace platform
