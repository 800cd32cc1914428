// Argument extraction and message numbers.
#include "session/pop3/arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Token(const std::string& line, std::size_t capacity = 64) {
    char destination[128];
    std::memset(destination, 'x', sizeof destination);
    std::size_t length = ExtractToken(line.data(), line.size(), ' ', '\r', destination, capacity);
    EXPECT_EQ(destination[length], '\0');
    return std::string(destination, length);
}

TEST(ExtractToken, TakesTheTextBetweenFirstBlankAndFirstCarriageReturn) {
    struct Case {
        std::string line, token;
    } cases[] = {
        {"USER alice\r\n", "alice"},
        {"USER  alice\r\n", " alice"},
        {"USER alice smith\r\n", "alice smith"},
        {"USER \r\n", ""},
        {"USER alice\n", ""},   // no carriage return
        {"USER\r\n", ""},       // no blank
        {"X\r alice\r\n", ""},  // carriage return before the blank
        {std::string("USER a\0b\r\n", 10), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(Token(c.line), c.token) << c.line;
}

TEST(ExtractToken, LooksOnlyAtTheFirst101Characters) {
    std::string name95(95, 'n'), name96(96, 'n');
    EXPECT_EQ(Token("USER " + name95 + "\r\n", 128), name95);  // CR is the 101st character
    EXPECT_EQ(Token("USER " + name96 + "\r\n", 128), "");
}

TEST(ExtractToken, CutsToTheCapacity) {
    EXPECT_EQ(Token("PASS " + std::string(80, 'p') + "\r\n", 64), std::string(63, 'p'));
}

TEST(ExtractToken, ReportsAMissingSymbol) {
    testing::internal::CaptureStdout();
    Token("USER alice\n");
    Token("NOARG\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The search symbol \rwas not found.\nThe search symbol  was not found.\n");
}

TEST(MessageNumberOf, ReadsSignedDecimalWithinTheMaildrop) {
    struct Case {
        const char* token;
        int number;
    } cases[] = {
        {"1", 1},           {"02", 2}, {" 2", 2}, {"+2", 2}, {"2abc", 2},       {"3", 0},
        {"0", 0},           {"-1", 0}, {"x", 0},  {"", 0},   {"4294967298", 0}, {"99999999999999999999999", 0},
        {"-4294967295", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageNumberOf(c.token, std::strlen(c.token), 2), c.number) << c.token;
}

TEST(MessageNumberOf, ReachesTheLargestMaildrop) {
    constexpr int kRows = 1000000;  // the most max_messages allows
    EXPECT_EQ(MessageNumberOf("1000000", 7, kRows), kRows);
    EXPECT_EQ(MessageNumberOf("0001000000", 10, kRows), kRows);
    EXPECT_EQ(MessageNumberOf("1000001", 7, kRows), 0);
    EXPECT_EQ(MessageNumberOf("999999", 6, kRows), 999999);
}

TEST(ReadDecimal, GivesWhereTheNumberEnded) {
    std::size_t end;
    EXPECT_EQ(ReadDecimal("12 34", 5, &end), 12);
    EXPECT_EQ(end, 2u);
    EXPECT_EQ(ReadDecimal(" 34", 3, &end), 34);
    EXPECT_EQ(end, 3u);
    EXPECT_EQ(ReadDecimal(" x", 2, &end), 0);
    EXPECT_EQ(end, 0u);  // no digits
}

}  // namespace
