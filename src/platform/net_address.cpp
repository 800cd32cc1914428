// The parts of the address type that are the same on every platform.
#include "platform/net.h"

namespace platform {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

bool IsIPv4Mapped(const NetAddress& address) {
    return address.Family == AddressFamily::IPv6 && std::memcmp(address.Bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

NetAddress Unmapped(const NetAddress& address) {
    if (!IsIPv4Mapped(address)) return address;
    NetAddress result;
    std::memcpy(result.Bytes, address.Bytes + 12, 4);
    result.Port = address.Port;
    return result;
}

bool ParseAddress(std::string_view text, NetAddress* address) {
    // The C string form would stop at a NUL and take "::1\0junk" as "::1".
    char terminated[kAddressTextSize];
    if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return false;
    terminated[text.copy(terminated, text.size())] = '\0';
    return ParseAddress(terminated, address);
}

}  // namespace platform
