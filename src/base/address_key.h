// The key under which the per-address limits count a client: its address as
// sixteen bytes, compared and hashed as a whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct AddressKey {
    std::uint8_t Bytes[16];

    bool operator==(const AddressKey& other) const { return std::memcmp(Bytes, other.Bytes, sizeof Bytes) == 0; }
};

// FNV-1a over the sixteen bytes: cheap, and an attacker gains nothing by collisions
// beyond a longer probe in a table that is bounded anyway.
struct AddressKeyHash {
    std::size_t operator()(const AddressKey& key) const {
        std::uint64_t hash = 14695981039346656037ull;
        for (std::uint8_t byte : key.Bytes) hash = (hash ^ byte) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};
