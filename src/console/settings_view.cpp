// The settings as the console shows them.
#include "console/settings_view.h"

#include <cstring>

#include "base/settings.h"
#include "console/console_output.h"

namespace {

const char* SourceName(SettingSource source) {
    switch (source) {
        case SettingSource::File: return "settings.inf";
        case SettingSource::Console: return "console";
        default: return "default";
    }
}

void WriteOne(const Settings& settings, SettingId id) {
    // The value is formatted into this local buffer first, so the whole line is written from one
    // reading of it.
    char value[kSettingTextSize];
    settings.FormatValue(id, value, sizeof value);
    WriteText(Settings::NameOf(id));
    WriteText(" = ");
    WriteText(value);
    WriteText(" (");
    WriteText(SourceName(settings.Source(id)));
    WriteText(")");
    LineBreak();
}

}  // namespace

void WriteSettingsList(const Settings& settings) {
    // Casting the counter relies on the SettingId values running from 0 up to Count without gaps.
    for (int i = 0; i < static_cast<int>(SettingId::Count); ++i) WriteOne(settings, static_cast<SettingId>(i));
}

// Compares names exactly, case included, and stops at the first match; a name that no setting has
// writes nothing.
void WriteSettingLine(const Settings& settings, const char* name) {
    for (int i = 0; i < static_cast<int>(SettingId::Count); ++i) {
        auto id = static_cast<SettingId>(i);
        if (std::strcmp(Settings::NameOf(id), name) == 0) return WriteOne(settings, id);
    }
}

void WritePortRangeRefusal(std::int64_t port) {
    WriteText("port ");
    // The 64-bit value is shown whole: 70000 appears as 70000, not wrapped to 4464 as 16 bits
    // would make it.
    WriteSigned(port);
    WriteText(" is out of range 1-65535.");
    LineBreak();
}

void WriteSettingWarnings(const Settings& settings) {
    if (settings.Number(SettingId::AutologoutSeconds) >= 600) return;
    WriteLine("Warning: autologout_seconds is below 600, the least RFC 1939 allows a logged-in session.");
}
