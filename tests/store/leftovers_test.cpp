// Which temporary delivery files are leftovers of a writer that is gone.
#include "store/leftovers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr std::int64_t kNow = 1800000000LL * 1000 * 1000;
constexpr std::int64_t kHour = 3600LL * 1000 * 1000;

bool OnlyPid42Runs(long pid) { return pid == 42; }

TEST(LeftoversTest, ParsesOnlyTemporaryDeliveryNames) {
    TemporaryDeliveryName parts;
    ASSERT_TRUE(ParseTemporaryDeliveryName("..1800000000000000.P42Q7.mx1.example", &parts));
    EXPECT_EQ(parts.Stamp, 1800000000000000);
    EXPECT_EQ(parts.ProcessId, 42);
    EXPECT_STREQ(parts.Host, "mx1.example");
    const char* others[] = {
        "..pop3.lock",
        "0001800000000000.P42Q7.mx1",     // a delivered message
        "..001800000000000.P42Q7.mx1",    // 15 digits
        "..00018000000000000.P42Q7.mx1",  // 17 digits
        "..0001800000000000.Px42Q7.mx1",
        "..0001800000000000.P42.mx1",
        "..0001800000000000.P42Q7mx1",
        "..0001800000000000.PQ7.mx1",
        "..0001800000000000.P99999999999Q7.mx1",
    };
    for (const char* name : others) EXPECT_FALSE(ParseTemporaryDeliveryName(name, &parts)) << name;
}

TEST(LeftoversTest, AWriterIsGoneWhenItsProcessIsNotHereOrItIsADayOld) {
    struct Case {
        std::int64_t Age;
        long Pid;
        const char* Host;
        bool Stale;
    };
    const Case cases[] = {
        {kHour, 42, "here", false},                                     // running here
        {kHour, 43, "here", true},                                      // gone here
        {kHour, 43, "there", false},                                    // another machine's: only its age tells
        {kHour, 43, "her", false},                                      // a cut host name is not this one
        {25 * kHour, 43, "there", true},                                // older than a day, wherever it came from
        {25 * kHour, 42, "here", true},  {-kHour, 43, "there", false},  // a clock ahead elsewhere
    };
    for (const Case& c : cases) {
        TemporaryDeliveryName parts;
        parts.Stamp = kNow - c.Age;
        parts.ProcessId = c.Pid;
        parts.Host = c.Host;
        EXPECT_EQ(IsStaleDelivery(parts, kNow, "here", OnlyPid42Runs), c.Stale)
            << c.Age << " " << c.Pid << " " << c.Host;
    }
}

}  // namespace
