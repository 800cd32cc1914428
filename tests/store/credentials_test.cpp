// Verifying given passwords against password.inf's word: plain and hashed words,
// lengths around the bounds, words that cannot be verified, the cache of
// verified logins and the bound on hashes verified at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "platform/crypt_hash.h"
#include "store/credentials.h"

#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<Settings> SettingsWith(std::initializer_list<std::pair<const char*, const char*>> values) {
    auto settings = std::make_shared<Settings>();
    char why[kSettingErrorSize];
    for (const auto& [name, value] : values) EXPECT_TRUE(settings->Set(name, value, SettingSource::File, why)) << why;
    return settings;
}

// A hash of password made with a fresh setting of the library, as at test time.
std::string CryptWord(const char* prefix, const std::string& password) {
    unsigned char salt[platform::kCryptSaltBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char setting[platform::kCryptOutputSize];
    char hash[platform::kCryptOutputSize];
    EXPECT_TRUE(platform::CryptSetting(prefix, salt, setting, sizeof setting)) << prefix;
    EXPECT_TRUE(platform::CryptHash(password.c_str(), setting, hash, sizeof hash)) << prefix;
    return std::string("{CRYPT}") + hash;
}

class CredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(scratch_.Path() / "alice");
        WriteWord("placeholder");
        ForgetVerifiedLogins();
        ResetCredentialStats();
    }
    void WriteWord(const std::string& word) {
        std::ofstream(scratch_.Path() / "alice" / "password.inf", std::ios::binary) << word << "\n";
    }
    PasswordCheck Verify(const std::string& stored, const std::string& given) {
        return VerifyPassword(scratch_.Path().c_str(), "alice", 5, stored.c_str(), given.data(), given.size()).Result;
    }

    ScratchFolder scratch_{"credentials_test"};
    PinnedSettings pinned_{SettingsWith({})};
};

TEST_F(CredentialsTest, EachKindOfWordAgainstRightWrongAndLongerPasswords) {
    const std::string right63(63, 'r');
    const std::string right255(255, 's');
    struct Row {
        std::string Stored;
        std::string Given;
        PasswordCheck Expected;
    };
    std::vector<Row> rows = {
        {"s3cret", "s3cret", PasswordCheck::Match},
        {"s3cret", "s3cre", PasswordCheck::NoMatch},
        {"s3cret", "s3cret!", PasswordCheck::NoMatch},
        {"s3cret", std::string("s3cret\0", 7), PasswordCheck::NoMatch},
        {right63, right63, PasswordCheck::Match},
        {right63, right63 + "x", PasswordCheck::NoMatch},  // 64 bytes that begin with the right 63
        {right255, right255, PasswordCheck::Match},
        {right255, right255 + "x", PasswordCheck::NoMatch},  // 256 bytes: too long, never cut
        {"", "", PasswordCheck::NoMatch},
    };
    for (const char* prefix : {"$y$", "$2b$", "$6$", "$5$"}) {
        std::string word = CryptWord(prefix, "s3cret");
        rows.push_back({word, "s3cret", PasswordCheck::Match});
        rows.push_back({word, "wrong", PasswordCheck::NoMatch});
        rows.push_back({word, "s3cret!", PasswordCheck::NoMatch});
        rows.push_back({word, std::string("s3cret\0", 7), PasswordCheck::NoMatch});
    }
    std::string long_hash = CryptWord("$y$", right255);
    rows.push_back({long_hash, right255, PasswordCheck::Match});
    rows.push_back({long_hash, right255 + "x", PasswordCheck::NoMatch});
    // bcrypt reads 72 bytes only: a longer given password is never taken for it.
    std::string bcrypt72 = CryptWord("$2b$", std::string(72, 'b'));
    rows.push_back({bcrypt72, std::string(72, 'b'), PasswordCheck::Match});
    rows.push_back({bcrypt72, std::string(73, 'b'), PasswordCheck::NoMatch});
    std::string yescrypt = CryptWord("$y$", "s3cret");
    for (const std::string& unverifiable :
         {std::string("{CRYPT}"), std::string("{CRYPT}$9$abc$def"), std::string("{CRYPT}$1$abcdefgh$x"),
          std::string("{CRYPT}$y$garbage"), std::string("{CRYPT}$6$salt"), yescrypt.substr(0, yescrypt.size() - 5)})
        rows.push_back({unverifiable, "s3cret", PasswordCheck::Refused});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Stored + " / " + std::to_string(row.Given.size()) + " bytes");
        EXPECT_EQ(Verify(row.Stored, row.Given), row.Expected);
    }
}

TEST_F(CredentialsTest, AWordThatCannotBeVerifiedSaysWhy) {
    Verification check = VerifyPassword(scratch_.Path().c_str(), "alice", 5, "{CRYPT}$9$x", "a", 1);
    ASSERT_EQ(check.Result, PasswordCheck::Refused);
    EXPECT_STREQ(check.Why, "is no hash the server can verify");
}

TEST_F(CredentialsTest, WrittenWordsVerifyAndDifferInTheirSalt) {
    for (const char* scheme : {"yescrypt", "bcrypt", "sha512crypt"}) {
        SCOPED_TRACE(scheme);
        char first[256];
        char second[256];
        ASSERT_TRUE(MakeStoredPassword(scheme, "pa55", first));
        ASSERT_TRUE(MakeStoredPassword(scheme, "pa55", second));
        EXPECT_NE(std::string(first), std::string(second));
        EXPECT_TRUE(IsHashedPassword(first));
        EXPECT_EQ(Verify(first, "pa55"), PasswordCheck::Match);
        EXPECT_EQ(Verify(first, "pa56"), PasswordCheck::NoMatch);
    }
    char plain[256];
    ASSERT_TRUE(MakeStoredPassword("plain", "pa55", plain));
    EXPECT_STREQ(plain, "pa55");
    EXPECT_FALSE(MakeStoredPassword("bcrypt", std::string(73, 'b').c_str(), plain));
    EXPECT_STREQ(StoredPasswordFault("bcrypt", std::string(73, 'b').c_str()), "bcrypt takes at most 72 characters");
}

TEST_F(CredentialsTest, ARightLoginIsRememberedUntilPasswordInfChanges) {
    std::string word = CryptWord("$y$", "s3cret");
    WriteWord(word);
    EXPECT_EQ(Verify(word, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(Verify(word, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(ReadCredentialStats().CryptCalls, 1);
    // A wrong password after the right one is hashed, and fails.
    EXPECT_EQ(Verify(word, "s3creT"), PasswordCheck::NoMatch);
    EXPECT_EQ(Verify(word, "s3creT"), PasswordCheck::NoMatch);
    EXPECT_EQ(ReadCredentialStats().CryptCalls, 3);
    // The same word written anew is another version of the file.
    fs::path file = scratch_.Path() / "alice" / "password.inf";
    fs::path replacement = scratch_.Path() / "alice" / "password.new";
    std::ofstream(replacement, std::ios::binary) << word << "\n";
    fs::rename(replacement, file);
    EXPECT_EQ(Verify(word, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(ReadCredentialStats().CryptCalls, 4);
}

TEST_F(CredentialsTest, NothingIsRememberedWhenTheCacheIsOff) {
    PinnedSettings off(SettingsWith({{"auth_cache_seconds", "0"}}));
    std::string word = CryptWord("$5$", "s3cret");
    WriteWord(word);
    EXPECT_EQ(Verify(word, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(Verify(word, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(ReadCredentialStats().CryptCalls, 2);
}

TEST_F(CredentialsTest, AtMostHashWorkersVerificationsRunAtOnce) {
    auto settings = SettingsWith({{"hash_workers", "2"}, {"auth_cache_seconds", "0"}});
    std::string word = CryptWord("$y$", "s3cret");
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            PinnedSettings pin(settings);
            if (Verify(word, "s3cret") == PasswordCheck::Match) ++matched;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(matched.load(), 12);
    EXPECT_EQ(ReadCredentialStats().CryptCalls, 12);
    EXPECT_EQ(ReadCredentialStats().PeakWorkers, 2);
}

}  // namespace
