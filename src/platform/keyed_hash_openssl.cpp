// HMAC-SHA-256 through OpenSSL's EVP_MAC, its key from RAND_bytes.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>

#include "platform/keyed_hash.h"

namespace platform {
namespace {

constexpr std::size_t kKeySize = 32;

// The process's key, made at first use; nullptr when the random source failed.
const unsigned char* ProcessKey() {
    static unsigned char key[kKeySize];
    static bool made = RAND_bytes(key, static_cast<int>(sizeof key)) == 1;
    return made ? key : nullptr;
}

EVP_MAC* HmacMethod() {
    static EVP_MAC* method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return method;
}

}  // namespace

struct KeyedHash::State {
    EVP_MAC_CTX* Context;
    bool Failed = false;  // a part could not be added: no digest
};

KeyedHash::KeyedHash() : state_(nullptr) {
    const unsigned char* key = ProcessKey();
    if (key == nullptr || HmacMethod() == nullptr) return;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(HmacMethod());
    if (context == nullptr) return;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context, key, kKeySize, params) != 1) {
        EVP_MAC_CTX_free(context);
        return;
    }
    state_ = new State{context};
}

KeyedHash::~KeyedHash() {
    if (state_ == nullptr) return;
    EVP_MAC_CTX_free(state_->Context);
    delete state_;
}

void KeyedHash::Add(const void* data, std::size_t size) {
    if (state_ == nullptr) return;
    std::uint64_t length = size;
    if (EVP_MAC_update(state_->Context, reinterpret_cast<const unsigned char*>(&length), sizeof length) != 1 ||
        EVP_MAC_update(state_->Context, static_cast<const unsigned char*>(data), size) != 1)
        state_->Failed = true;
}

bool KeyedHash::Finish(unsigned char* out) {
    if (state_ == nullptr || state_->Failed) return false;
    std::size_t written = 0;
    return EVP_MAC_final(state_->Context, out, &written, kKeyedHashSize) == 1 && written == kKeyedHashSize;
}

}  // namespace platform
