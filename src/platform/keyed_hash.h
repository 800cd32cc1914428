// A keyed hash (HMAC-SHA-256) under a key made once per process from the
// cryptographic library's random source and never shown or stored: digests of
// secrets that can be kept and compared without keeping the secrets.
#pragma once
#include <cstddef>

namespace platform {

inline constexpr std::size_t kKeyedHashSize = 32;

// Builds the digest of the parts added, in order.
class KeyedHash {
public:
    KeyedHash();
    ~KeyedHash();
    KeyedHash(const KeyedHash&) = delete;
    KeyedHash& operator=(const KeyedHash&) = delete;

    // False in a build without the library, or when the key or the hash could not be made.
    bool Usable() const { return state_ != nullptr; }
    // Adds the size first, so that parts cannot run into each other.
    void Add(const void* data, std::size_t size);
    // The digest into out[kKeyedHashSize]; false when anything failed.
    bool Finish(unsigned char* out);

private:
    struct State;
    State* state_;
};

}  // namespace platform
