// Verification of a given password against password.inf's word, the bound on
// hashes verified at once, the cache of verified logins, and the writing of new
// words.
#include "store/credentials.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/limits.h"
#include "base/settings.h"
#include "platform/crypt_hash.h"
#include "platform/fs.h"
#include "platform/keyed_hash.h"
#include "platform/random.h"
#include "platform/wipe.h"
#include "store/mailbox_name.h"

namespace {

constexpr char kCryptMark[] = "{CRYPT}";
constexpr std::size_t kCryptMarkLength = sizeof kCryptMark - 1;
constexpr const char* kNotAHash = "is no hash the server can verify";
constexpr const char* kNoCryptLibrary = "cannot be verified: this build has no crypt library";
// bcrypt hashes only the first 72 bytes of a password: a longer one would match
// by its beginning alone, so none is stored that way and none is taken.
constexpr std::size_t kBcryptMaxPassword = 72;
constexpr char kBcryptPrefix[] = "$2b$";
// The verified logins remembered at most; the oldest is pushed out.
constexpr std::size_t kVerifiedLoginsKept = 4096;

// The methods verified: the strong ones of libxcrypt that the writers make.
constexpr const char* kVerifiedPrefixes[] = {"$y$", kBcryptPrefix, "$6$", "$5$"};

struct SchemeRow {
    const char* Name;
    const char* Prefix;
};
constexpr SchemeRow kWrittenSchemes[] = {{"yescrypt", "$y$"}, {"bcrypt", kBcryptPrefix}, {"sha512crypt", "$6$"}};

std::atomic<std::int64_t> g_crypt_calls{0};

bool BeginsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Every byte of the longest password is compared, whatever the lengths, so the
// time taken tells nothing of where a guess went wrong.
bool SameSecret(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    unsigned difference = a_length != b_length ? 1u : 0u;
    for (std::size_t i = 0; i < limits::kMaxPassword; ++i) {
        unsigned char x = i < a_length ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b_length ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// --- The bound on verifications at once ---

// Logins wait in the order they came (a ticket each); one that waits past its
// deadline leaves the queue and the ones behind it move up.
class HashGate {
public:
    bool Enter(int limit, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t ticket = next_ticket_++;
        waiting_.push_back(ticket);
        auto my_turn = [&] { return waiting_.front() == ticket && active_ < limit; };
        if (!changed_.wait_until(lock, deadline, my_turn)) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            changed_.notify_all();
            return false;
        }
        waiting_.pop_front();
        ++active_;
        peak_ = std::max(peak_, active_);
        changed_.notify_all();  // the next ticket may go in too
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        changed_.notify_all();
    }
    int Peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }
    void ResetPeak() {
        std::lock_guard<std::mutex> lock(mutex_);
        peak_ = active_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    int active_ = 0;
    int peak_ = 0;
};

HashGate& Gate() {
    static HashGate gate;
    return gate;
}

int WorkerLimit() {
    std::int64_t setting = SettingNumber(SettingId::HashWorkers);
    if (setting > 0) return static_cast<int>(setting);
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

// --- Verified logins ---

// A digest of everything a verification depended on: the mailbox directory,
// which password.inf it read and when that last changed, the stored word and
// the given password. A changed file, a new word or another password gives
// another digest.
using LoginDigest = std::string;

class VerifiedLogins {
public:
    bool Has(const LoginDigest& digest, std::int64_t now, std::int64_t max_age_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(digest);
        return found != entries_.end() && now - found->second.VerifiedMs < max_age_ms;
    }
    void Remember(const LoginDigest& digest, std::int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t serial = ++serial_;
        entries_[digest] = Entry{now, serial};
        order_.push_back({digest, serial});
        while (order_.size() > kVerifiedLoginsKept) PushOutOldest();
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        order_.clear();
    }

private:
    struct Entry {
        std::int64_t VerifiedMs;
        std::uint64_t Serial;  // the order_ row that put it there last
    };
    // A digest remembered again has an older row in order_ too: only its last removes it.
    void PushOutOldest() {
        auto found = entries_.find(order_.front().first);
        if (found != entries_.end() && found->second.Serial == order_.front().second) entries_.erase(found);
        order_.pop_front();
    }

    std::mutex mutex_;
    std::unordered_map<LoginDigest, Entry> entries_;
    std::deque<std::pair<LoginDigest, std::uint64_t>> order_;
    std::uint64_t serial_ = 0;
};

VerifiedLogins& Cache() {
    static VerifiedLogins cache;
    return cache;
}

// Empty when the login cannot be remembered: the cache is off, the build has no
// keyed hash, or the mailbox or its file cannot be identified.
LoginDigest DigestOfLogin(const char* main_path, const char* name, std::size_t name_length, const char* stored,
                          const char* given, std::size_t given_length) {
    if (SettingNumber(SettingId::AuthCacheSeconds) == 0) return {};
    char path[limits::kPathSize];
    platform::FileIdentity mailbox;
    platform::FileVersion file;
    if (!FormMailboxPath(path, main_path, name, name_length) || !platform::IdentifyDirectory(path, &mailbox) ||
        !FormPasswordPath(path, main_path, name, name_length) || !platform::VersionOfFile(path, &file))
        return {};
    platform::KeyedHash hash;
    if (!hash.Usable()) return {};
    hash.Add(&mailbox, sizeof mailbox);
    hash.Add(&file, sizeof file);
    hash.Add(stored, std::strlen(stored));
    hash.Add(given, given_length);
    unsigned char digest[platform::kKeyedHashSize];
    if (!hash.Finish(digest)) return {};
    return LoginDigest(reinterpret_cast<const char*>(digest), sizeof digest);
}

// --- Hashes ---

bool IsVerifiedMethod(const char* hash) {
    return std::any_of(std::begin(kVerifiedPrefixes), std::end(kVerifiedPrefixes),
                       [hash](const char* prefix) { return BeginsWith(hash, prefix); });
}

// The library's answer for the given password: the same hash for the right one.
// A hash whose answer is not even as long as itself was no whole hash (a bare
// setting, a cut string): nothing matches it.
Verification HashMatches(const char* hash, const char* given, std::size_t given_length) {
    char phrase[limits::kPasswordSize];
    char answer[platform::kCryptOutputSize];
    std::memcpy(phrase, given, given_length);
    phrase[given_length] = '\0';
    ++g_crypt_calls;
    bool made = platform::CryptHash(phrase, hash, answer, sizeof answer);
    std::size_t hash_length = std::strlen(hash);
    Verification result{PasswordCheck::Refused, kNotAHash};
    if (made && std::strlen(answer) == hash_length)
        result = Verification{SameSecret(answer, hash_length, hash, hash_length) ? PasswordCheck::Match
                                                                                 : PasswordCheck::NoMatch};
    platform::WipeSecret(phrase, sizeof phrase);
    platform::WipeSecret(answer, sizeof answer);
    return result;
}

// Waits for a worker, at most the login timeout.
Verification VerifyHashInTurn(const char* hash, const char* given, std::size_t given_length) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(SettingNumber(SettingId::LoginTimeoutSeconds));
    if (!Gate().Enter(WorkerLimit(), deadline)) return Verification{PasswordCheck::TimedOut};
    Verification result = HashMatches(hash, given, given_length);
    Gate().Leave();
    return result;
}

Verification VerifyHash(const char* main_path, const char* name, std::size_t name_length, const char* stored,
                        const char* given, std::size_t given_length) {
    const char* hash = stored + kCryptMarkLength;
    if (!IsVerifiedMethod(hash)) return Verification{PasswordCheck::Refused, kNotAHash};
    if (!platform::CryptAvailable()) return Verification{PasswordCheck::Refused, kNoCryptLibrary};
    if (given_length > limits::kMaxPassword) return Verification{PasswordCheck::NoMatch};
    // The library takes a password up to its first NUL byte, and bcrypt up to its 72nd.
    if (std::memchr(given, '\0', given_length) != nullptr) return Verification{PasswordCheck::NoMatch};
    if (BeginsWith(hash, kBcryptPrefix) && given_length > kBcryptMaxPassword)
        return Verification{PasswordCheck::NoMatch};
    LoginDigest digest = DigestOfLogin(main_path, name, name_length, stored, given, given_length);
    std::int64_t max_age_ms = SettingNumber(SettingId::AuthCacheSeconds) * 1000;
    if (!digest.empty() && Cache().Has(digest, platform::MonotonicMs(), max_age_ms))
        return Verification{PasswordCheck::Match};
    Verification result = VerifyHashInTurn(hash, given, given_length);
    if (result.Result == PasswordCheck::Match && !digest.empty()) Cache().Remember(digest, platform::MonotonicMs());
    return result;
}

const SchemeRow* WrittenScheme(const char* scheme) {
    for (const SchemeRow& row : kWrittenSchemes) {
        if (std::strcmp(row.Name, scheme) == 0) return &row;
    }
    return nullptr;
}

bool MakeHash(const char* prefix, const char* password, char* out) {
    unsigned char salt[platform::kCryptSaltBytes];
    char setting[platform::kCryptOutputSize];
    char hash[platform::kCryptOutputSize];
    bool made = platform::FillRandom(salt, sizeof salt) &&
                platform::CryptSetting(prefix, salt, setting, sizeof setting) &&
                platform::CryptHash(password, setting, hash, sizeof hash) &&
                kCryptMarkLength + std::strlen(hash) <= limits::kMaxPassword;
    if (made) {
        std::memcpy(out, kCryptMark, kCryptMarkLength);
        std::memcpy(out + kCryptMarkLength, hash, std::strlen(hash) + 1);
    }
    platform::WipeSecret(salt, sizeof salt);
    platform::WipeSecret(hash, sizeof hash);
    return made;
}

}  // namespace

bool IsHashedPassword(const char* stored) { return BeginsWith(stored, kCryptMark); }

Verification VerifyPassword(const char* main_path, const char* name, std::size_t name_length, const char* stored,
                            const char* given, std::size_t given_length) {
    if (IsHashedPassword(stored)) return VerifyHash(main_path, name, name_length, stored, given, given_length);
    std::size_t stored_length = std::strlen(stored);
    bool match = stored_length > 0 && given_length <= limits::kMaxPassword &&
                 SameSecret(given, given_length, stored, stored_length);
    return Verification{match ? PasswordCheck::Match : PasswordCheck::NoMatch};
}

bool MakeStoredPassword(const char* scheme, const char* password, char* out) {
    out[0] = '\0';
    if (std::strcmp(scheme, "plain") == 0) {
        if (std::strlen(password) > limits::kMaxPassword) return false;
        std::memcpy(out, password, std::strlen(password) + 1);
        return true;
    }
    if (StoredPasswordFault(scheme, password) != nullptr) return false;
    return MakeHash(WrittenScheme(scheme)->Prefix, password, out);
}

bool IsHashScheme(const char* scheme) { return WrittenScheme(scheme) != nullptr; }

const char* StoredPasswordFault(const char* scheme, const char* password) {
    if (std::strcmp(scheme, "plain") == 0) return nullptr;
    const SchemeRow* row = WrittenScheme(scheme);
    if (row == nullptr) return "password_scheme names no scheme this server writes";
    if (!platform::CryptAvailable()) return "this build has no crypt library to hash it";
    if (BeginsWith(row->Prefix, kBcryptPrefix) && std::strlen(password) > kBcryptMaxPassword)
        return "bcrypt takes at most 72 characters";
    return nullptr;
}

CredentialStats ReadCredentialStats() { return CredentialStats{g_crypt_calls.load(), Gate().Peak()}; }

void ResetCredentialStats() {
    g_crypt_calls = 0;
    Gate().ResetPeak();
}

void ForgetVerifiedLogins() { Cache().Forget(); }
