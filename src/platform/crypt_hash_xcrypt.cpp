// Password hashes through libxcrypt: crypt_rn and crypt_gensalt_rn, each call
// with its own work area (plain crypt() shares one static buffer between threads).
#include <crypt.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/crypt_hash.h"
#include "platform/wipe.h"

namespace platform {

static_assert(kCryptOutputSize >= CRYPT_OUTPUT_SIZE);

bool CryptAvailable() { return true; }

bool CryptHash(const char* phrase, const char* setting, char* out, std::size_t size) {
    // About 32 KiB: on the heap, not on a session's small stack.
    std::unique_ptr<crypt_data> work(new (std::nothrow) crypt_data{});
    if (work == nullptr) return false;
    const char* hash = crypt_rn(phrase, setting, work.get(), static_cast<int>(sizeof *work));
    bool made = hash != nullptr && hash[0] != '*' && std::strlen(hash) < size;
    if (made) std::memcpy(out, hash, std::strlen(hash) + 1);
    // The work area held the phrase and the hash.
    WipeSecret(work.get(), sizeof *work);
    return made;
}

bool CryptSetting(const char* prefix, const unsigned char* salt, char* out, std::size_t size) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0: the library's default cost for the method.
    if (crypt_gensalt_rn(prefix, 0, reinterpret_cast<const char*>(salt), static_cast<int>(kCryptSaltBytes), setting,
                         static_cast<int>(sizeof setting)) == nullptr)
        return false;
    if (std::strlen(setting) >= size) return false;
    std::memcpy(out, setting, std::strlen(setting) + 1);
    return true;
}

}  // namespace platform
