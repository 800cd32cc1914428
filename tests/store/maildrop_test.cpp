// Loading a maildrop from a mailbox directory and removing deleted messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "base/server_config.h"
#include "store/mailbox_locks.h"

namespace {

namespace fs = std::filesystem;

class MaildropTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/maildrop_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::snprintf(config_.MainPath, sizeof config_.MainPath, "%s", root_.c_str());
        fs::create_directory(root_ / "alice");
    }
    void TearDown() override { fs::remove_all(root_); }

    void AddFile(const std::string& name, std::size_t size) {
        std::ofstream(root_ / "alice" / name, std::ios::binary) << std::string(size, 'm');
    }
    int Load() {
        testing::internal::CaptureStdout();
        int count = config_.LoadMaildrop("alice", 5);
        console_ = testing::internal::GetCapturedStdout();
        return count;
    }
    std::string NameOf(int row) const { return fs::path(config_.Messages[row].Path).filename().string(); }

    fs::path root_;
    ServerConfig config_;
    std::string console_;
};

TEST_F(MaildropTest, SelectsMessagesInByteOrderAndPassesOverTheRest) {
    AddFile("password.inf", 6);
    AddFile("password.bak", 6);
    AddFile("Password2", 3);
    AddFile("..two-dots", 1);
    AddFile(".one-dot", 2);
    AddFile("b", 10);
    AddFile("a", 20);
    fs::create_directory(root_ / "alice" / "plain-dir");
    fs::create_directory(root_ / "alice" / ".hidden-dir");
    EXPECT_EQ(Load(), 5);
    const char* expected[] = {".hidden-dir", ".one-dot", "Password2", "a", "b"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(NameOf(i), expected[i]);
    EXPECT_EQ(config_.Messages[3].Size, 20);
    EXPECT_EQ(config_.TotalOctets, config_.Messages[0].Size + 2 + 3 + 20 + 10);
    EXPECT_EQ(console_, "\n");
}

TEST_F(MaildropTest, KeepsTheFirstTenOfMany) {
    for (int i = 0; i < 50; ++i) AddFile("m" + std::to_string(100 + (i * 37) % 50), 1);
    EXPECT_EQ(Load(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(NameOf(i), "m" + std::to_string(100 + i));
    EXPECT_EQ(config_.TotalOctets, 10);
}

TEST_F(MaildropTest, ReadOnlyDirectoryCountsAsAMessage) {
    fs::create_directory(root_ / "alice" / "ro");
    chmod((root_ / "alice" / "ro").c_str(), 0500);
    EXPECT_EQ(Load(), 1);
    chmod((root_ / "alice" / "ro").c_str(), 0700);
}

TEST_F(MaildropTest, AMissingMailboxGivesTheListingErrorAndAnEmptyTable) {
    fs::remove_all(root_ / "alice");
    config_.LastAccessed = 3;
    EXPECT_EQ(Load(), -1);
    EXPECT_EQ(console_, "FindFirstFile failed with error: 2\n");
    EXPECT_EQ(config_.MessageCount, 0);
    EXPECT_EQ(config_.LastAccessed, 3);
}

TEST_F(MaildropTest, RemovesMarkedFilesAndReportsThoseThatCannotBe) {
    AddFile("1", 1);
    AddFile("2", 1);
    AddFile("3", 1);
    ASSERT_EQ(Load(), 3);
    config_.Messages[0].Deleted = 1;
    config_.Messages[1].Deleted = 1;
    fs::remove(root_ / "alice" / "1");  // gone by other means
    testing::internal::CaptureStdout();
    config_.RemoveDeletedMessages();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not delete sent e-mail\n");
    EXPECT_FALSE(fs::exists(root_ / "alice" / "2"));
    EXPECT_TRUE(fs::exists(root_ / "alice" / "3"));
}

TEST(MailboxLocks, OneHolderAtATime) {
    MailboxLocks& locks = MailboxLocks::Instance();
    EXPECT_TRUE(locks.TryLock("locks-test"));
    EXPECT_FALSE(locks.TryLock("locks-test"));
    EXPECT_TRUE(locks.IsLocked("locks-test"));
    EXPECT_FALSE(locks.IsLocked("Locks-test"));
    locks.Unlock("locks-test");
    locks.Unlock("locks-test");  // not held: ignored
    EXPECT_FALSE(locks.IsLocked("locks-test"));
}

}  // namespace
