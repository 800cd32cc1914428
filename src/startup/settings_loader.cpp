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
#include "platform/http_server.h"

namespace {

bool g_settings_refused = false;

// The context is the SettingsLineSink that says the line.
void ReportRefusedLine(void* say, int line_number, const char* why) {
    char line[kSettingErrorSize + 64];
    std::snprintf(line, sizeof line, "%s line %d: %s.", limits::kSettingsFile, line_number, why);
    (*static_cast<SettingsLineSink*>(say))(line);
}

int LineNumberAt(const char* text, std::size_t offset) {
    int lines = 1;
    for (std::size_t i = 0; i < offset; ++i) lines += text[i] == '\n' ? 1 : 0;
    return lines;
}

}  // namespace

bool ReadSettingsFileInto(Settings& settings, SettingsLineSink say) {
    // Read on one thread at a time: at the console before start, by the reload
    // after it, or by the delivery agent. One byte past the bound tells a file
    // that is too long from one that just fits.
    static char text[limits::kSettingsFileMaxBytes + 2];
    settings.ResetFileValues();
    long length = platform::ReadSmallTextFile(limits::kSettingsFile, text, sizeof text, false, true);
    if (length < 0) {
        // A store without settings.inf keeps the defaults; one that cannot be read
        // (no regular file, no access) must not start on them unnoticed.
        if (!platform::EntryExists(limits::kSettingsFile)) return true;
        say("settings.inf cannot be read as a regular file.");
        return false;
    }
    auto size = static_cast<std::size_t>(length);
    if (size > limits::kSettingsFileMaxBytes) {
        char why[kSettingErrorSize];
        std::snprintf(why, sizeof why, "the file goes on past %zu bytes", limits::kSettingsFileMaxBytes);
        ReportRefusedLine(&say, LineNumberAt(text, limits::kSettingsFileMaxBytes), why);
        return false;
    }
    return ReadSettingsText(text, size, settings, ReportRefusedLine, &say) == 0;
}

bool ReadSettingsFileInto(Settings& settings) { return ReadSettingsFileInto(settings, WriteLine); }

bool LoadSettingsFile() {
    Settings& settings = ProcessSettings();
    g_settings_refused = !ReadSettingsFileInto(settings);
    WriteSettingWarnings(settings);
    return !g_settings_refused;
}

namespace {

// The lists of networks are checked here, where the network's rules are
// known; the settings table only bounds their length. They may come from the
// file or from `set`, so they are checked at every start.
bool NetworkListParses(const Settings& settings, SettingId id, const char* consequence) {
    NetworkList networks;
    NetworkListError error;
    if (networks.Parse(settings.Text(id), &error)) return true;
    char line[kSettingTextSize];
    std::snprintf(line, sizeof line, "%s: %s%s.", Settings::NameOf(id), error.Message, consequence);
    WriteLine(line);
    return false;
}

// A build without the HTTP library serves no metrics: a port for them is
// refused rather than left unserved unnoticed.
bool MetricsEndpointPossible(const Settings& settings, const char* consequence) {
    if (settings.Number(SettingId::MetricsPort) == 0 || platform::HttpServerAvailable()) return true;
    char line[kSettingTextSize];
    std::snprintf(line, sizeof line, "metrics_port: this build has no HTTP server library (libmicrohttpd)%s.",
                  consequence);
    WriteLine(line);
    return false;
}

}  // namespace

bool TrustedNetworksParse(const Settings& settings, const char* consequence) {
    bool proxies = NetworkListParses(settings, SettingId::ProxyTrustedNetworks, consequence);
    bool metrics = NetworkListParses(settings, SettingId::MetricsAllowedNetworks, consequence);
    return proxies && metrics && MetricsEndpointPossible(settings, consequence);
}

bool SettingsAllowStart() {
    if (g_settings_refused && !LoadSettingsFile()) {
        WriteLine("The server does not start while settings.inf has refused lines.");
        return false;
    }
    return TrustedNetworksParse(ProcessSettings(), "; the server does not start");
}
