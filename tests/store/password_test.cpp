// Reading a mailbox's password: a password, none, or a file that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/server_config.h"

#include "support/mailbox_store.h"

namespace {

namespace fs = std::filesystem;

class PasswordTest : public testing::Test {
protected:
    fs::path PasswordFile() const { return root_ / "alice" / "password.inf"; }
    void WritePassword(const std::string& text) const { std::ofstream(PasswordFile(), std::ios::binary) << text; }
    PasswordRead Read() { return config_.ReadPassword("alice", 5, password_); }

    MailboxStore store_{"password_test"};
    const fs::path& root_ = store_.Root();
    ServerConfig& config_ = store_.Config;
    char password_[limits::kPasswordSize] = {};
};

TEST_F(PasswordTest, GivesTheFirstWord) {
    WritePassword("  s3cret rest\n");
    EXPECT_EQ(Read().State, PasswordState::Found);
    EXPECT_STREQ(password_, "s3cret");
}

// A word is kept whole up to 255 characters; a longer one is never cut to fit.
TEST_F(PasswordTest, AWordLongerThan255CharactersIsNoPassword) {
    WritePassword(std::string(255, 'w') + "\n");
    EXPECT_EQ(Read().State, PasswordState::Found);
    EXPECT_EQ(std::string(password_), std::string(255, 'w'));
    WritePassword(std::string(256, 'w') + "\n");
    EXPECT_EQ(Read().State, PasswordState::None);
}

// Nobody can log in to these, as before: they are no unreadable password.
TEST_F(PasswordTest, NoFileAnEmptyOneALinkOrNoRegularFileIsNoPassword) {
    EXPECT_EQ(Read().State, PasswordState::None);
    WritePassword(" \n");
    EXPECT_EQ(Read().State, PasswordState::None);
    fs::remove(PasswordFile());
    WritePassword("elsewhere");
    fs::rename(PasswordFile(), root_ / "target");
    fs::create_symlink(root_ / "target", PasswordFile());
    EXPECT_EQ(Read().State, PasswordState::None);
    fs::remove(PasswordFile());
    fs::create_directory(PasswordFile());
    EXPECT_EQ(Read().State, PasswordState::None);
    fs::remove(PasswordFile());
    ASSERT_EQ(mkfifo(PasswordFile().c_str(), 0600), 0);
    EXPECT_EQ(Read().State, PasswordState::None);
    EXPECT_STREQ(password_, "");
}

TEST_F(PasswordTest, OutOfDescriptorsIsTemporary) {
    WritePassword("s3cret\n");
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = dup(0);  // every descriptor from here on is refused
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    PasswordRead read = Read();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(read.State, PasswordState::Temporary);
    EXPECT_EQ(read.Error, EMFILE);
    EXPECT_EQ(Read().State, PasswordState::Found);
}

TEST_F(PasswordTest, NoAccessIsUnreadable) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    WritePassword("s3cret\n");
    fs::permissions(PasswordFile(), fs::perms::none);
    PasswordRead read = Read();
    EXPECT_EQ(read.State, PasswordState::Unreadable);
    EXPECT_EQ(read.Error, EACCES);
}

}  // namespace
