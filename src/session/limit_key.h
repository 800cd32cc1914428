// What the per-address limits and delays count a client by: an IPv4 address
// itself, an IPv6 address by its /64, since one host commonly holds a whole /64.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>

#include "platform/net.h"

struct LimitKey {
    platform::AddressFamily Family = platform::AddressFamily::IPv4;
    // The IPv4 address, or the first 64 bits of the IPv6 address, read big-endian.
    std::uint64_t Prefix = 0;
    auto operator<=>(const LimitKey&) const = default;
};

// The port never counts. An IPv4-mapped IPv6 address counts as the IPv4 address it
// stands for: by its /64 it would share one key with every IPv4 client.
LimitKey LimitKeyOf(const platform::NetAddress& address);

// For unordered containers of keys.
struct LimitKeyHash {
    std::size_t operator()(const LimitKey& key) const;
};
