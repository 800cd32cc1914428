// Password hashes in a build without a crypt library: none is made or verified.
#include "platform/crypt_hash.h"

namespace platform {

bool CryptAvailable() { return false; }
bool CryptHash(const char*, const char*, char*, std::size_t) { return false; }
bool CryptSetting(const char*, const unsigned char*, char*, std::size_t) { return false; }

}  // namespace platform
