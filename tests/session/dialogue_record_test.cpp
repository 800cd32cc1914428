// What the transcript and the echo show of a received line.
#include "session/dialogue_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string EchoOf(const std::string& piece, bool* masking, bool sasl_response = false) {
    DialogueRecord record(piece.data(), piece.size());
    record.MaskPassword(masking, sasl_response);
    testing::internal::CaptureStdout();
    record.Echo("S: ");
    return testing::internal::GetCapturedStdout();
}

// The blank after PASS decides, so PASSWORD is shown in full.
TEST(DialogueRecord, LeavesOutThePasswordInAnyLetterCase) {
    struct Case {
        std::string line, shown;
    } cases[] = {
        {"PASS secret\r\n", "S:  PASS \r\n\n"},     {"pAsS secret\n", "S:  pAsS \n\n"},
        {"PASS \r\n", "S:  PASS \r\n\n"},           {"PASSWORD x\r\n", "S:  PASSWORD x\r\n\n"},
        {"USER alice\r\n", "S:  USER alice\r\n\n"},
    };
    for (const Case& c : cases) {
        bool masking = false;
        EXPECT_EQ(EchoOf(c.line, &masking), c.shown);
        EXPECT_FALSE(masking);
    }
}

// The first piece, 5 + 122 = 127 characters, has no line end, so masking stays on until "\r\n"
// arrives; only then is text shown again.
TEST(DialogueRecord, LeavesOutEveryFurtherPieceOfALongPassLine) {
    bool masking = false;
    EXPECT_EQ(EchoOf("PASS " + std::string(122, 's'), &masking), "S:  PASS \n");
    EXPECT_TRUE(masking);
    EXPECT_EQ(EchoOf(std::string(127, 's'), &masking), "S:  \n");
    EXPECT_EQ(EchoOf("sss\r\n", &masking), "S:  \r\n\n");
    EXPECT_FALSE(masking);
    EXPECT_EQ(EchoOf("NOOP\r\n", &masking), "S:  NOOP\r\n\n");
}

// AUTH keeps its mechanism; its initial response and every answer to a challenge
// (base64, the password in another form) are shown as "****".
TEST(DialogueRecord, LeavesOutTheResponsesOfAuth) {
    struct Case {
        std::string line;
        bool response;
        std::string shown;
    } cases[] = {
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", false, "S:  AUTH PLAIN ****\r\n\n"},
        {"auth login YWxpY2U=\n", false, "S:  auth login ****\n\n"},
        {"AUTH PLAIN =\r\n", false, "S:  AUTH PLAIN ****\r\n\n"},
        {"AUTH PLAIN\r\n", false, "S:  AUTH PLAIN\r\n\n"},
        {"AUTH\r\n", false, "S:  AUTH\r\n\n"},
        {"AGFsaWNlAHNlY3JldA==\r\n", true, "S:  ****\r\n\n"},
        {"*\r\n", true, "S:  ****\r\n\n"},
        {"\r\n", true, "S:  ****\r\n\n"},
    };
    for (const Case& c : cases) {
        bool masking = false;
        EXPECT_EQ(EchoOf(c.line, &masking, c.response), c.shown);
        EXPECT_FALSE(masking);
    }
}

TEST(DialogueRecord, LeavesOutEveryFurtherPieceOfALongAuthLine) {
    bool masking = false;
    EXPECT_EQ(EchoOf("AUTH PLAIN " + std::string(116, 'A'), &masking), "S:  AUTH PLAIN ****\n");
    EXPECT_EQ(EchoOf(std::string(127, 'A'), &masking, true), "S:  \n");
    EXPECT_EQ(EchoOf("AA==\r\n", &masking, true), "S:  \r\n\n");
    EXPECT_FALSE(masking);
    // A mechanism too long for the piece: the rest may hold the response.
    EXPECT_EQ(EchoOf("AUTH " + std::string(122, 'P'), &masking), "S:  AUTH " + std::string(122, 'P') + "\n");
    EXPECT_EQ(EchoOf("PLAIN AGFsaWNlAHNlY3JldA==\r\n", &masking, false), "S:  \r\n\n");
    EXPECT_EQ(EchoOf(std::string(127, 'A'), &masking, true), "S:  ****\n");
    EXPECT_EQ(EchoOf("AA==\r\n", &masking, true), "S:  \r\n\n");
    EXPECT_FALSE(masking);
}

// Tab and line end pass unchanged. The length 11 is given because of the zero byte.
TEST(DialogueRecord, ShowsControlCharactersInTheEcho) {
    bool masking = false;
    EXPECT_EQ(EchoOf(std::string("a\x1b[2J\t\x7f\0z\r\n", 11), &masking), "S:  a\\x1B[2J\t\\x7F\\x00z\r\n\n");
}

// A name in a console line can neither end its quotes nor break its line.
TEST(ShownName, EscapesControlBytesQuoteAndBackslashAndKeepsSixtyFourBytes) {
    std::string name = std::string("a\"b\\c\td\re\nf\x7F\x1B\xC3\xA9 ") + std::string(80, 'y');
    std::string shown = ShowName(name.data(), name.size()).Text;
    EXPECT_EQ(shown, "a\\x22b\\x5Cc\\x09d\\x0De\\x0Af\\x7F\\x1B\xC3\xA9 " + std::string(64 - 16, 'y'));
    EXPECT_STREQ(ShowName("", 0).Text, "");
}

}  // namespace
