// A list of networks in CIDR notation ("10.0.0.0/8, 127.0.0.1, ::1, fd00::/8"),
// as the trusted-proxy setting gives it, and the test whether an address is in it.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/net.h"

struct Network {
    platform::NetAddress Base;  // bits past the prefix are zero, the port is 0
    int PrefixBits = 0;
};

// Why a list was refused: which entry (from 1) and what is wrong with it, as one
// line for the console, e.g. `entry 2 "10.0.0.1/8": bits set past the /8 prefix`.
struct NetworkListError {
    std::size_t Entry = 0;
    char Message[160] = {};
};

class NetworkList {
public:
    // Entries are separated by commas, with optional spaces or tabs around each.
    // An entry is an address literal (a single host) or literal/prefix length;
    // the address must have no bits set past the prefix. Empty text gives an
    // empty list. On failure the list is left as it was and the error says why.
    bool Parse(std::string_view text, NetworkListError* error);

    // An IPv4-mapped IPv6 address is matched as the IPv4 address it stands for.
    bool Contains(const platform::NetAddress& address) const;
    bool Empty() const { return networks_.empty(); }
    const std::vector<Network>& Networks() const { return networks_; }

private:
    std::vector<Network> networks_;
};
