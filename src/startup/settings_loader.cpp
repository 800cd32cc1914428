// Reading settings.inf and reporting its refused lines on the console.
#include "startup/settings_loader.h"

#include <cstdio>

#include "base/limits.h"
#include "base/settings.h"
#include "console/console_output.h"
#include "console/settings_view.h"
#include "net/network_list.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace {

// Far more than every setting with the longest values and comments.
constexpr std::size_t kSettingsFileRead = 65536;

bool g_settings_refused = false;

void ReportRefusedLine(void*, int line_number, const char* why) {
    char line[kSettingErrorSize + 64];
    std::snprintf(line, sizeof line, "%s line %d: %s.", limits::kSettingsFile, line_number, why);
    WriteLine(line);
}

}  // namespace

bool ReadSettingsFileInto(Settings& settings) {
    // Read on one thread at a time: at the console before start, by the reload after it.
    static char text[kSettingsFileRead];
    settings.ResetFileValues();
    if (platform::ReadSmallTextFile(limits::kSettingsFile, text, sizeof text, false, true) < 0) {
        // A store without settings.inf keeps the defaults; one that cannot be read
        // (no regular file, no access) must not start on them unnoticed.
        if (!platform::EntryExists(limits::kSettingsFile)) return true;
        WriteLine("settings.inf cannot be read as a regular file.");
        return false;
    }
    return ReadSettingsText(text, settings, ReportRefusedLine, nullptr) == 0;
}

bool LoadSettingsFile() {
    Settings& settings = ProcessSettings();
    g_settings_refused = !ReadSettingsFileInto(settings);
    WriteSettingWarnings(settings);
    return !g_settings_refused;
}

// The list of trusted balancers is checked here, where the network's rules are
// known; the settings table only bounds its length. It may come from the file
// or from `set`, so it is checked at every start.
bool TrustedNetworksParse(const Settings& settings, const char* consequence) {
    NetworkList networks;
    NetworkListError error;
    if (networks.Parse(settings.Text(SettingId::ProxyTrustedNetworks), &error)) return true;
    char line[kSettingTextSize];
    std::snprintf(line, sizeof line, "proxy_trusted_networks: %s%s.", error.Message, consequence);
    WriteLine(line);
    return false;
}

bool SettingsAllowStart() {
    if (g_settings_refused && !LoadSettingsFile()) {
        WriteLine("The server does not start while settings.inf has refused lines.");
        return false;
    }
    return TrustedNetworksParse(ProcessSettings(), "; the server does not start");
}
