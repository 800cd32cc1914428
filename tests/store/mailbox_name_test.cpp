// Which user names name a mailbox, and how store paths are formed.
#include "store/mailbox_name.h"

#include "base/limits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

bool Names(const std::string& name) { return IsMailboxName(name.data(), name.size()); }

TEST(IsMailboxName, RefusesNamesThatLeadOutOfTheStore) {
    // The last name is built with its length of 3; without it the string would end at the NUL byte
    // and the test would offer plain "a".
    for (const std::string& name :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
          std::string("/etc"), std::string("..\\x"), std::string("a\0b", 3)})
        EXPECT_FALSE(Names(name)) << name;
    for (const char* name : {"alice", "...", ".hidden", "a.b", "a b", "x.."}) EXPECT_TRUE(Names(name)) << name;
}

TEST(FormMailboxPath, RefusesNamesWhosePasswordPathWouldNotFit) {
    // The root is 201 characters long, so fits gets 259 - 201 - 1 - 13 = 44 characters.
    std::string root = "/" + std::string(200, 'r');
    char path[limits::kPathSize];
    // root + "/" + name + "/password.inf" must fit in 259 characters.
    std::string fits(259 - root.size() - 1 - 13, 'n');
    EXPECT_TRUE(FormMailboxPath(path, root.c_str(), fits.c_str(), fits.size()));
    EXPECT_EQ(std::string(path), root + "/" + fits);
    // With 45 characters the mailbox path is only 247 long, but its password path would be 260, so
    // the mailbox path is refused too.
    std::string too_long = fits + "n";
    EXPECT_FALSE(FormMailboxPath(path, root.c_str(), too_long.c_str(), too_long.size()));
    EXPECT_TRUE(FormPasswordPath(path, root.c_str(), fits.c_str(), fits.size()));
    EXPECT_EQ(std::strlen(path), 259u);
}

TEST(JoinPath, RefusesPathsLongerThan259Characters) {
    char path[limits::kPathSize];
    // 250 + 1 for the separator + 8 gives exactly 259. A ninth character makes 260, and the
    // refused call leaves an empty string in path.
    std::string directory(250, 'd');
    EXPECT_TRUE(JoinPath(path, directory.c_str(), "12345678"));
    EXPECT_FALSE(JoinPath(path, directory.c_str(), "123456789"));
    EXPECT_EQ(path[0], '\0');
}

}  // namespace
