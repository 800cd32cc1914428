// The Windows file-name rule behind mailbox names, and how the file system tells
// names apart. The rule is pure, so it is checked on every platform.
#include "platform/fs.h"

#include <gtest/gtest.h>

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
