// metrics_address beyond loopback only with metrics_allowed_networks: in
// settings.inf whatever the order of the lines, and at the console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"

namespace {

struct Refusal {
    int Line;
    std::string Why;
};

void Collect(void* context, int line, const char* why) {
    static_cast<std::vector<Refusal>*>(context)->push_back({line, why});
}

struct Case {
    const char* Text;
    int RefusedLine;  // 0: nothing refused
    const char* Address;
};

TEST(SettingsCombinationTest, MetricsAddressBeyondLoopbackNeedsAllowedNetworks) {
    const Case cases[] = {
        {"metrics_address = 127.0.0.2\n", 0, "127.0.0.2"},
        {"metrics_address = ::1\n", 0, "::1"},
        {"# x\nmetrics_address = 0.0.0.0\n", 2, "127.0.0.1"},
        {"metrics_address = 192.0.2.1\nmetrics_allowed_networks = 10.0.0.0/8\n", 0, "192.0.2.1"},
        {"metrics_allowed_networks = 10.0.0.0/8\nmetrics_address = ::\n", 0, "::"},
        {"metrics_port = 9100\nmetrics_address = 1270.0.0.1\n", 2, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        Settings settings;
        std::vector<Refusal> refused;
        int count = ReadSettingsText(c.Text, settings, Collect, &refused);
        EXPECT_EQ(count, c.RefusedLine == 0 ? 0 : 1) << c.Text;
        if (c.RefusedLine != 0 && refused.size() == 1) {
            EXPECT_EQ(refused[0].Line, c.RefusedLine) << c.Text;
            EXPECT_NE(refused[0].Why.find("metrics_allowed_networks is empty"), std::string::npos);
        }
        EXPECT_STREQ(settings.Text(SettingId::MetricsAddress), c.Address) << c.Text;
    }
}

TEST(SettingsCombinationTest, ConsoleRefusesTheAddressAndThenTheEmptyingOfTheNetworks) {
    Settings settings;
    char why[kSettingErrorSize];
    EXPECT_FALSE(settings.Set("metrics_address", "0.0.0.0", SettingSource::Console, why));
    EXPECT_STREQ(settings.Text(SettingId::MetricsAddress), "127.0.0.1");
    ASSERT_TRUE(settings.Set("metrics_allowed_networks", "192.168.0.0/16", SettingSource::Console, why));
    ASSERT_TRUE(settings.Set("metrics_address", "0.0.0.0", SettingSource::Console, why));
    EXPECT_FALSE(settings.Set("metrics_allowed_networks", "", SettingSource::Console, why));
}

}  // namespace
