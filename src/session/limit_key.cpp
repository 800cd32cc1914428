// LimitKeyOf: the limit key of an address.
#include "session/limit_key.h"

namespace {

std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

LimitKey LimitKeyOf(const platform::NetAddress& address) {
    platform::NetAddress counted = platform::Unmapped(address);
    LimitKey key;
    key.Family = counted.Family;
    key.Prefix = BigEndian(counted.Bytes, counted.Family == platform::AddressFamily::IPv4 ? 4 : 8);
    return key;
}

std::size_t LimitKeyHash::operator()(const LimitKey& key) const {
    // A 64-bit multiplicative mix: prefixes differ in their high bits as often as in their low ones.
    std::uint64_t mixed = (key.Prefix ^ static_cast<std::uint64_t>(key.Family)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
}
