// The running settings: snapshots pinned on a thread, published while others read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace {

SettingsSnapshot WithMaxSessions(const char* value) {
    auto settings = std::make_shared<Settings>();
    char why[kSettingErrorSize];
    EXPECT_TRUE(settings->Set("max_sessions", value, SettingSource::File, why)) << why;
    return settings;
}

// Each test leaves nothing published, as the other tests of this program expect.
class RunningSettings : public ::testing::Test {
protected:
    void TearDown() override { PublishSettings(nullptr); }
};

TEST_F(RunningSettings, APinnedSnapshotOutlivesTheNextPublishAndNewSessionsGetTheNewOne) {
    PublishSettings(WithMaxSessions("7"));
    PinnedSettings session(SnapshotForNewSession());
    PublishSettings(WithMaxSessions("8"));
    EXPECT_EQ(SettingNumber(SettingId::MaxSessions), 7);
    EXPECT_EQ(SnapshotForNewSession()->Number(SettingId::MaxSessions), 7);  // a session made on this thread
    std::int64_t elsewhere = 0;
    std::thread([&elsewhere] { elsewhere = SnapshotForNewSession()->Number(SettingId::MaxSessions); }).join();
    EXPECT_EQ(elsewhere, 8);
}

TEST_F(RunningSettings, PinsNestAndAThreadWithoutOneReadsTheProcessSettings) {
    std::int64_t process = ProcessSettings().Number(SettingId::MaxSessions);
    {
        PinnedSettings outer(WithMaxSessions("5"));
        {
            PinnedSettings inner(WithMaxSessions("6"));
            EXPECT_EQ(SettingNumber(SettingId::MaxSessions), 6);
            PinnedSettings nothing(nullptr);
            EXPECT_EQ(SettingNumber(SettingId::MaxSessions), 6);
        }
        EXPECT_EQ(SettingNumber(SettingId::MaxSessions), 5);
    }
    EXPECT_EQ(SettingNumber(SettingId::MaxSessions), process);
}

// Under ThreadSanitizer: readers that take and pin snapshots while reloads
// publish new ones and free the old; every value read is one that was published.
TEST_F(RunningSettings, ReadersNeverSeeAFreedOrHalfMadeSnapshot) {
    PublishSettings(WithMaxSessions("1"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                PinnedSettings pin(CurrentSettings());
                std::int64_t value = SettingNumber(SettingId::MaxSessions);
                if (value < 1 || value > 1000 || SettingNumber(SettingId::MaxSessions) != value) ++bad;
            }
        });
    }
    char number[8];
    for (int i = 2; i <= 1000; ++i) {
        std::snprintf(number, sizeof number, "%d", i);
        PublishSettings(WithMaxSessions(number));
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SettingsDifference, ComparesValuesNotWhereTheyCameFrom) {
    Settings a;
    Settings b;
    char why[kSettingErrorSize];
    ASSERT_TRUE(a.Set("autologout_seconds", "600", SettingSource::File, why));  // the default's value
    ASSERT_TRUE(b.Set("lmtp_address", "::1", SettingSource::File, why));
    ASSERT_TRUE(b.Set("max_messages", "20", SettingSource::Console, why));
    SettingSet different = DifferentSettings(a, b);
    EXPECT_EQ(different.count(), 2u);
    EXPECT_TRUE(different.test(static_cast<std::size_t>(SettingId::LmtpAddress)));
    EXPECT_TRUE(different.test(static_cast<std::size_t>(SettingId::MaxMessages)));
}

}  // namespace
