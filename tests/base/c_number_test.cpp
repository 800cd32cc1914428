// C-notation numbers as conf.inf and chport read them.
#include "base/c_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds text to a CNumberReader character by character until one is refused, then checks the
// value, whether digits were seen, and the text left over. ReadFrom gathers these three into a
// Read for both tests.
struct Read {
    std::int32_t value;
    bool digits;
    std::string left;  // what the number refused
};

Read ReadFrom(const std::string& text) {
    CNumberReader number;
    std::size_t at = 0;
    while (at < text.size() && number.Accept(text[at])) ++at;
    return {number.Value(), number.HasDigits(), text.substr(at)};
}

// Out-of-range values stop at the int32 limits instead of wrapping. "08" ends before the 8, which
// is no octal digit, and the 19-digit text leaves "6789" because the reader takes 15 characters.
TEST(CNumberReader, ReadsDecimalHexadecimalAndOctal) {
    struct Case {
        std::string text;
        std::int32_t value;
        std::string left;
    } cases[] = {
        {"110", 110, ""},
        {"0x6E", 110, ""},
        {"0X6e", 110, ""},
        {"0156", 110, ""},
        {"110;", 110, ";"},
        {"80abc", 80, "abc"},
        {"-5", -5, ""},
        {"+7", 7, ""},
        {"0", 0, ""},
        {"08", 0, "8"},
        {"0x1F90", 8080, ""},
        {"017", 15, ""},
        {"2147483648", INT32_MAX, ""},
        {"-99999999999999", INT32_MIN, ""},
        {"1234567890123456789", INT32_MAX, "6789"},
    };
    for (const Case& c : cases) {
        Read read = ReadFrom(c.text);
        EXPECT_EQ(read.value, c.value) << c.text;
        EXPECT_EQ(read.left, c.left) << c.text;
        EXPECT_TRUE(read.digits) << c.text;
    }
}

TEST(CNumberReader, WithoutDigitsGivesZero) {
    for (const char* text : {"abc", "-x", ""}) {
        Read read = ReadFrom(text);
        EXPECT_FALSE(read.digits) << text;
        EXPECT_EQ(read.value, 0) << text;
    }
}

}  // namespace
