// One-way password hashes of the system's crypt(3) library (libxcrypt): the
// hashing of a phrase with a stored hash as its setting, and fresh settings.
#pragma once
#include <cstddef>

namespace platform {

// Room for any hash or setting the library gives (its CRYPT_OUTPUT_SIZE).
inline constexpr std::size_t kCryptOutputSize = 384;
// Random bytes a fresh setting takes as its salt: what yescrypt and bcrypt use,
// and more than the SHA-crypt methods keep.
inline constexpr std::size_t kCryptSaltBytes = 16;

// Whether this build has a crypt library at all.
bool CryptAvailable();

// The hash of phrase under setting (a whole stored hash, or a fresh setting)
// into out[size]; false when the library takes no such setting (malformed, an
// unknown method) or this build has none. Each call has its own work area, so
// threads may hash at once.
bool CryptHash(const char* phrase, const char* setting, char* out, std::size_t size);

// A new setting for the method named by prefix ("$y$", "$2b$", "$6$") at the
// library's default cost, salted with salt[kCryptSaltBytes]; false when the
// library refuses it or there is none.
bool CryptSetting(const char* prefix, const unsigned char* salt, char* out, std::size_t size);

}  // namespace platform
