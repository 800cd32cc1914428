// The keyed hash in a build without OpenSSL: never usable, so nothing that
// depends on it (the verified-login cache) keeps anything.
#include "platform/keyed_hash.h"

namespace platform {

struct KeyedHash::State {};

KeyedHash::KeyedHash() : state_(nullptr) {}
KeyedHash::~KeyedHash() = default;
void KeyedHash::Add(const void*, std::size_t) {}
bool KeyedHash::Finish(unsigned char*) { return false; }

}  // namespace platform
