// What the manual page and the packaged settings.inf are made from: each
// setting's range as text, and its one-line description.
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string RangeOf(SettingId id, std::size_t size = 128) {
    char range[128];
    Settings::FormatRange(id, range, size);
    return range;
}

TEST(SettingsDescription, RangeOfEachKind) {
    EXPECT_EQ(RangeOf(SettingId::AutologoutSeconds), "1-86400");
    EXPECT_EQ(RangeOf(SettingId::TranscriptMaxBytes), "65536-1099511627776");
    EXPECT_EQ(RangeOf(SettingId::LmtpAddress), "up to 63 characters");
    EXPECT_EQ(RangeOf(SettingId::PlaintextLogin), "loopback, allowed, never");
    EXPECT_EQ(RangeOf(SettingId::TranscriptFile), "a file name in the store, up to 63 characters");
}

TEST(SettingsDescription, ChoicesCutToTheBufferStayTerminated) {
    EXPECT_EQ(RangeOf(SettingId::PlaintextLogin, 8), "loopbac");
    EXPECT_EQ(RangeOf(SettingId::DetailedLog, 1), "");
}

TEST(SettingsDescription, EverySettingHasOneLine) {
    for (int i = 0; i < static_cast<int>(SettingId::Count); ++i) {
        const char* text = Settings::DescriptionOf(static_cast<SettingId>(i));
        ASSERT_NE(text, nullptr) << Settings::NameOf(static_cast<SettingId>(i));
        EXPECT_GT(std::strlen(text), 0u);
        EXPECT_EQ(std::strchr(text, '\n'), nullptr);
    }
}

}  // namespace
