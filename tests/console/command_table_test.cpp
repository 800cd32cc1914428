// Which console word starts which command: counted prefixes, "list" whole only,
// the apostrophe word, and exact lower case.
#include "console/command_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Looks console words up with FindConsoleCommand and compares the keyword of the entry found with
// a table of expectations. KeywordOf turns a null result into "(unknown)", so hits and misses
// share one table and no null pointer is read.
std::string KeywordOf(const char* word) {
    const ConsoleCommand* command = FindConsoleCommand(word);
    return command != nullptr ? command->Keyword : "(unknown)";
}

// The near misses pin down how many characters count: "addus" already finds "adduser" while "addu"
// finds nothing, and "deluserx" still finds "deluser". Changing a command's counted length should
// therefore go with a change to its rows here.
TEST(CommandTableTest, MatchesWordsByTheirLeadingCharacters) {
    const struct {
        const char* word;
        const char* keyword;
    } cases[] = {
        {"start", "start"},
        {"startup", "start"},
        {"star", "(unknown)"},
        {"help", "help"},
        {"helpme", "help"},
        {"hel", "(unknown)"},
        {"'", "'"},
        {"'x", "'"},
        {"x'", "(unknown)"},
        {"exit", "exit"},
        {"exiting", "exit"},
        {"list", "list"},
        {"lists", "(unknown)"},
        {"lis", "(unknown)"},
        {"addus", "adduser"},
        {"adduser", "adduser"},
        {"addu", "(unknown)"},
        {"delus", "deluser"},
        {"deluserx", "deluser"},
        {"getdom", "getdom"},
        {"getdomain", "getdom"},
        {"getdo", "(unknown)"},
        {"chdom", "chdom"},
        {"getip", "getip"},
        {"getipx", "getip"},
        {"chip", "chip"},
        {"chi", "(unknown)"},
        {"getport", "getport"},
        {"getpor", "(unknown)"},
        {"chport", "chport"},
        {"getpswd", "getpswd"},
        {"chpswd", "chpswd"},
        {"START", "(unknown)"},
        {"Help", "(unknown)"},
        {"", "(unknown)"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeywordOf(c.word), c.keyword) << '"' << c.word << '"';
}

}  // namespace
