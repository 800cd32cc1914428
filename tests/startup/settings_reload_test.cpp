// What a reading of settings.inf over the running settings may change.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "startup/settings_reload.h"

namespace {

void IgnoreRefusal(void*, int, const char*) { ADD_FAILURE() << "a line was refused"; }

// The running settings: settings.inf's first reading and a value set at the console.
Settings Running() {
    Settings running;
    ReadSettingsText("lmtp_port = 2424\nmax_sessions = 10\nautologout_seconds = 900\n", running, IgnoreRefusal,
                     nullptr);
    char why[kSettingErrorSize];
    EXPECT_TRUE(running.Set("max_sessions_per_address", "3", SettingSource::Console, why));
    return running;
}

// A reload's reading of the file: the running settings with settings.inf read anew.
Settings ReadAgain(const Settings& running, const char* text) {
    Settings candidate = running;
    candidate.ResetFileValues();
    ReadSettingsText(text, candidate, IgnoreRefusal, nullptr);
    return candidate;
}

std::size_t Bit(SettingId id) { return static_cast<std::size_t>(id); }

TEST(SettingsReload, ListeningSettingsKeepTheirRunningValuesAndTheRestChange) {
    Settings running = Running();
    Settings candidate = ReadAgain(running,
                                   "lmtp_port = 2525\nlisten_addresses = ::1\nmax_sessions = 11\n"
                                   "autologout_seconds = 900\n");
    SettingSet kept = KeepListeningSettings(running, candidate);
    EXPECT_EQ(kept.count(), 2u);
    EXPECT_TRUE(kept.test(Bit(SettingId::LmtpPort)));
    EXPECT_TRUE(kept.test(Bit(SettingId::ListenAddresses)));
    EXPECT_EQ(candidate.Number(SettingId::LmtpPort), 2424);
    EXPECT_STREQ(candidate.Text(SettingId::ListenAddresses), "");
    SettingSet changed = DifferentSettings(running, candidate);
    EXPECT_EQ(changed.count(), 1u);
    EXPECT_TRUE(changed.test(Bit(SettingId::MaxSessions)));
}

TEST(SettingsReload, ConsoleValuesStayAndALineTakenOutGoesBackToItsDefault) {
    Settings running = Running();
    Settings candidate = ReadAgain(running, "lmtp_port = 2424\nmax_sessions = 10\nmax_sessions_per_address = 40\n");
    EXPECT_TRUE(KeepListeningSettings(running, candidate).none());
    EXPECT_EQ(candidate.Number(SettingId::MaxSessionsPerAddress), 3);
    EXPECT_EQ(candidate.Source(SettingId::MaxSessionsPerAddress), SettingSource::Console);
    SettingSet changed = DifferentSettings(running, candidate);
    EXPECT_EQ(changed.count(), 1u);
    EXPECT_TRUE(changed.test(Bit(SettingId::AutologoutSeconds)));
    EXPECT_EQ(candidate.Number(SettingId::AutologoutSeconds), 600);
}

TEST(SettingsReload, AListeningSettingTakenOutOfTheFileIsKeptToo) {
    Settings running = Running();
    Settings candidate = ReadAgain(running, "max_sessions = 10\nautologout_seconds = 900\n");
    SettingSet kept = KeepListeningSettings(running, candidate);
    EXPECT_TRUE(kept.test(Bit(SettingId::LmtpPort)));
    EXPECT_EQ(candidate.Number(SettingId::LmtpPort), 2424);
    EXPECT_EQ(candidate.Source(SettingId::LmtpPort), SettingSource::File);
    EXPECT_TRUE(DifferentSettings(running, candidate).none());
}

}  // namespace
