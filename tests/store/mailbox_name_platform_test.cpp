// How the store tells mailbox names apart: the platform's name rule and its
// file system's comparison of names.
#include "platform/fs.h"
#include "store/mailbox_locks.h"
#include "store/mailbox_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(IsMailboxName, FollowsThePlatformRule) {
    for (const char* name : {"CON", "bob.", "bob ", "a:b", "lpt1.txt"}) {
        EXPECT_EQ(IsMailboxName(name, std::string(name).size()),
                  platform::IsPortableFileName(name, std::string(name).size()))
            << name;
    }
    EXPECT_TRUE(platform::IsPortableFileName("bob", 3));
}

TEST(MailboxLocks, NamesThatNameOneDirectoryShareOneLock) {
    std::filesystem::path root = std::filesystem::temp_directory_path() / "pop3-case-lock";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "CaseTest");
    std::string main_path = root.string();
    MailboxHold hold;
    ASSERT_EQ(hold.Take(main_path.c_str(), "CaseTest", 8), MailboxHold::kHeld);
    // The file system decides: one directory for both spellings on Windows, and
    // on POSIX "casetest" names none.
    bool one_directory = platform::CompareFileNames("CaseTest", "casetest") == 0;
    EXPECT_EQ(IsMailboxLocked(main_path.c_str(), "casetest", 8), one_directory);
    MailboxHold second;
    EXPECT_EQ(second.Take(main_path.c_str(), "CASETEST", 8),
              one_directory ? MailboxHold::kLocked : MailboxHold::kFailed);
    hold.Release();
    EXPECT_FALSE(IsMailboxLocked(main_path.c_str(), "CaseTest", 8));
    std::filesystem::remove_all(root);
}

}  // namespace
