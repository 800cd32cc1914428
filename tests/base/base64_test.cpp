// The strict base64 reader: what it accepts, exactly, and everything it refuses.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(DecodeBase64, AcceptsOnlyStrictPaddedText) {
    struct Case {
        std::string_view Text;
        bool Valid;
        std::string_view Bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"Zm9vYmFy", true, "foobar"},
        {"AGFsaWNlAHNlY3JldA==", true, "\0alice\0secret"sv},
        {"+/+/", true, "\xFB\xFF\xBF"},
        {"VXNlcm5hbWU6", true, "Username:"},
        {"Zg", false, ""},        // padding left out
        {"Zg=", false, ""},       // a group cut short
        {"Zm9vY", false, ""},     // a length not a multiple of four
        {"Zg==Zm9v", false, ""},  // padding before the end
        {"Z===", false, ""},      // three pad characters
        {"=Zg=", false, ""},      // padding at the front
        {"Zh==", false, ""},      // pad bits not zero
        {"Zm9=", false, ""},      // pad bits not zero
        {"Zm9v\r\n", false, ""},  // white space of any kind
        {"Zm 9v", false, ""},     //
        {" Zm9v", false, ""},     //
        {"Zm9v-_==", false, ""},  // the URL-safe alphabet
        {"Zm\0v"sv, false, ""},   // a NUL byte
        {"Zm9v\xC3\xA9==", false, ""},
    };
    for (const Case& c : cases) {
        char out[32];
        std::size_t length = 99;
        ASSERT_EQ(DecodeBase64(c.Text, out, sizeof out, &length), c.Valid) << c.Text;
        EXPECT_EQ(std::string_view(out, length), c.Bytes) << c.Text;
    }
}

TEST(DecodeBase64, RefusesWhatDoesNotFit) {
    char out[3];
    std::size_t length = 0;
    EXPECT_TRUE(DecodeBase64("Zm9v", out, 3, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_TRUE(DecodeBase64("Zm8=", out, 2, &length));
    EXPECT_FALSE(DecodeBase64("Zm9v", out, 2, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(DecodeBase64("Zm9vYmFy", out, 3, &length));
}

}  // namespace
