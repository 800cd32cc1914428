// The Windows file-name rule behind mailbox names, and how the store tells names
// apart. The rule is pure, so it is checked on every platform.
#include "platform/fs.h"
#include "store/mailbox_locks.h"
#include "store/mailbox_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

bool Safe(const std::string& name) { return platform::IsWindowsSafeName(name.data(), name.size()); }

TEST(IsWindowsSafeName, RefusesNamesThatWindowsWouldTurnIntoAnotherPlace) {
    const std::string refused[] = {
        "",
        "bob.",
        "bob..",
        "bob ",
        "bob. ",
        "...",  // trailing dots and blanks are dropped
        "c:",
        "C:bob",
        "bob:stream",
        "bob::$DATA",  // drives and streams
        std::string("b\x01"
                    "ob"),
        "bob\t",
        std::string("bo\x1F"
                    "b"),
        "b<b",
        "b>b",
        "b\"b",
        "b|b",
        "b?b",
        "b*b",  // never part of a Windows name
        "CON",
        "con",
        "Con",
        "PRN",
        "aux",
        "NUL",
        "nul.txt",
        "NUL .txt",
        "con.tar.gz",
        "COM1",
        "com9",
        "LPT1",
        "lpt9.log",
        "COM\xB9",
        "lpt\xB2",  // devices in every directory
        "conin$",
        "CONOUT$",
        "BOBBYT~1",
        "bob~2.txt",
        "A~9",  // possible short aliases of longer names
    };
    for (const std::string& name : refused) EXPECT_FALSE(Safe(name)) << name;
    const std::string accepted[] = {
        "bob",
        "alice.smith",
        ".hidden",
        " lead",
        "a b",
        "CONSOLE",
        "contact",
        "nul2",
        "lpt",
        "COM0",
        "COM10",
        "xcon",
        "con_",
        "bob~",
        "bob~x",
        "long~name1234",
        "\xE9"
        "t\xE9",
    };
    for (const std::string& name : accepted) EXPECT_TRUE(Safe(name)) << name;
}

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

TEST(CompareFileNames, OrdersAsTheFileSystemTellsNamesApart) {
#if defined(_WIN32)
    EXPECT_EQ(platform::CompareFileNames("Bob", "bOB"), 0);
    EXPECT_LT(platform::CompareFileNames("alice", "BOB"), 0);
#else
    EXPECT_NE(platform::CompareFileNames("Bob", "bob"), 0);
    EXPECT_LT(platform::CompareFileNames("Bob", "bob"), 0);  // byte order
#endif
    EXPECT_LT(platform::CompareFileNames("bob", "bobby"), 0);
    EXPECT_GT(platform::CompareFileNames("bobby", "bob"), 0);
}

}  // namespace
