// The strict decimal reader: digits only, bounded in count, the rest left to the caller.
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

TEST(ReadDecimalDigits, ReadsTheLeadingRunUpToTheBound) {
    struct Case {
        std::string_view Text;
        std::size_t MaxDigits;
        bool Read;
        std::uint64_t Value;
        std::size_t Used;
    };
    const Case cases[] = {
        {"0", 1, true, 0, 1},
        {"123", 3, true, 123, 3},
        {"123", 2, false, 0, 0},   // a run longer than the bound fails, not cut
        {"12.P", 5, true, 12, 2},  // what follows is the caller's
        {"", 5, false, 0, 0},
        {"-1", 5, false, 0, 0},  // no sign
        {"+1", 5, false, 0, 0},
        {" 1", 5, false, 0, 0},  // no blanks
        {"007", 3, true, 7, 3},  // leading zeros are the caller's rule
        {"999999999999999999", 18, true, 999999999999999999u, 18},
        {"9999999999999999999", 18, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t value = 0;
        std::size_t used = 0;
        ASSERT_EQ(ReadDecimalDigits(c.Text, c.MaxDigits, &value, &used), c.Read) << c.Text;
        if (!c.Read) continue;
        EXPECT_EQ(value, c.Value) << c.Text;
        EXPECT_EQ(used, c.Used) << c.Text;
    }
}

TEST(ParseDecimalDigits, TakesOnlyAWholeTextOfDigits) {
    std::uint64_t value = 0;
    EXPECT_TRUE(ParseDecimalDigits("65535", 5, &value));
    EXPECT_EQ(value, 65535u);
    EXPECT_FALSE(ParseDecimalDigits("12a", 5, &value));
    EXPECT_FALSE(ParseDecimalDigits("123456", 5, &value));
    EXPECT_FALSE(ParseDecimalDigits("", 5, &value));
    // Only the view is read: no terminator is needed past it.
    std::string_view part("1234", 2);
    EXPECT_TRUE(ParseDecimalDigits(part, 2, &value));
    EXPECT_EQ(value, 12u);
}

}  // namespace
