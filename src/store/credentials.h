// Passwords at rest and their verification. password.inf's first word is the
// password itself or "{CRYPT}" and a crypt(3) hash (yescrypt "$y$", bcrypt
// "$2b$", SHA-512 "$6$", SHA-256 "$5$"). Hashes are verified by the system's
// crypt library, at most hash_workers at once (the other logins wait in turn,
// for at most login_timeout_seconds), and a verified login is remembered for
// auth_cache_seconds by a keyed digest, never by the password.
#pragma once
#include <cstddef>
#include <cstdint>

enum class PasswordCheck {
    Match,
    NoMatch,
    Refused,   // the stored word cannot be verified: nobody logs in (Why says why)
    TimedOut,  // the wait for a free worker passed the login timeout
};

struct Verification {
    PasswordCheck Result;
    // For Refused: what the console says after "The password of NAME ".
    const char* Why = nullptr;
};

// Checks given[given_length] (it may hold any bytes) against stored, the word
// read from the mailbox's password.inf; an empty stored word matches nothing.
// A given password longer than 255 bytes is no match, whatever it begins with.
Verification VerifyPassword(const char* main_path, const char* name, std::size_t name_length, const char* stored,
                            const char* given, std::size_t given_length);

// Whether password.inf's word is a hash (getpswd shows a password, not a hash).
bool IsHashedPassword(const char* stored);

// The word password.inf is to hold for password under scheme ("plain",
// "yescrypt", "bcrypt", "sha512crypt"), into out[limits::kPasswordSize]: the
// password itself, or "{CRYPT}" and a hash with a fresh salt at the library's
// default cost. False, out empty, when the hash cannot be made (no crypt
// library in this build, the random source failed) or the scheme is unknown.
bool MakeStoredPassword(const char* scheme, const char* password, char* out);

// Whether scheme names one of the hashes written: yescrypt, bcrypt, sha512crypt.
bool IsHashScheme(const char* scheme);

// Why no word can be made for password under scheme (no crypt library in this
// build, a password too long for bcrypt, an unknown scheme), as a refusal says
// it after "The password was not changed: "; nullptr when one can.
const char* StoredPasswordFault(const char* scheme, const char* password);

// For tests: how often the crypt library was asked to hash, the most hash
// verifications that ran at once, and a cache emptied of every login.
struct CredentialStats {
    std::int64_t CryptCalls;
    int PeakWorkers;
};
CredentialStats ReadCredentialStats();
void ResetCredentialStats();
void ForgetVerifiedLogins();
