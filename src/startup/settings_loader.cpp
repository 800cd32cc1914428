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
    WriteText(line);
    LineBreak();
}

}  // namespace

bool LoadSettingsFile() {
    static char text[kSettingsFileRead];
    Settings& settings = ProcessSettings();
    settings.ResetFileValues();
    g_settings_refused = false;
    if (platform::ReadSmallTextFile(limits::kSettingsFile, text, sizeof text, false, true) < 0) {
        // A store without settings.inf keeps the defaults; one that cannot be read
        // (no regular file, no access) must not start on them unnoticed.
        if (!platform::EntryExists(limits::kSettingsFile)) return true;
        WriteText("settings.inf cannot be read as a regular file.");
        LineBreak();
        g_settings_refused = true;
        return false;
    }
    g_settings_refused = ReadSettingsText(text, settings, ReportRefusedLine, nullptr) > 0;
    WriteSettingWarnings(settings);
    return !g_settings_refused;
}

namespace {

// The list of trusted balancers is checked here, where the network's rules are
// known; the settings table only bounds its length. It may come from the file
// or from `set`, so it is checked at every start.
bool TrustedNetworksParse() {
    NetworkList networks;
    NetworkListError error;
    if (networks.Parse(SettingText(SettingId::ProxyTrustedNetworks), &error)) return true;
    char line[kSettingTextSize];
    std::snprintf(line, sizeof line, "proxy_trusted_networks: %s; the server does not start.", error.Message);
    WriteText(line);
    LineBreak();
    return false;
}

}  // namespace

bool SettingsAllowStart() {
    if (g_settings_refused && !LoadSettingsFile()) {
        WriteText("The server does not start while settings.inf has refused lines.");
        LineBreak();
        return false;
    }
    return TrustedNetworksParse();
}
