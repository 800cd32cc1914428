// ReloadSettings and what it changes beyond the published settings.
#include "startup/settings_reload.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "console/console_output.h"
#include "console/settings_view.h"
#include "platform/console.h"
#include "session/tls_context.h"
#include "session/transcript.h"
#include "startup/settings_loader.h"

namespace {

SettingSet SetOf(std::initializer_list<SettingId> ids) {
    SettingSet set;
    for (SettingId id : ids) set.set(static_cast<std::size_t>(id));
    return set;
}

bool Has(const SettingSet& set, SettingId id) { return set.test(static_cast<std::size_t>(id)); }

const SettingSet kTlsSettings = SetOf({SettingId::TlsCertificate, SettingId::TlsPrivateKey, SettingId::TlsMinVersion});
const SettingSet kTranscriptSettings = SetOf(
    {SettingId::Transcript, SettingId::TranscriptFile, SettingId::TranscriptMaxBytes, SettingId::TranscriptFlushMs});

// The one place where a reload hands the transcript its settings; the thread
// reads the new snapshot here.
void ApplyTranscriptSettings() { TranscriptFile::Instance().ApplySettings(ActiveSettings()); }

// The pair for the next handshakes, read anew whether its names or only the
// files changed. A pair that does not load leaves the old one in use, and the
// settings that name it keep their running values, so that what the sessions
// are told matches the pair they get.
void LoadTlsPair(const Settings& running, const std::shared_ptr<Settings>& candidate) {
    PinnedSettings pin(candidate);  // LoadServerTls reads the settings of this thread
    if (LoadServerTls()) return;
    for (std::size_t i = 0; i < kTlsSettings.size(); ++i) {
        if (kTlsSettings.test(i)) candidate->TakeValue(static_cast<SettingId>(i), running);
    }
    WriteLine("tls_certificate, tls_private_key and tls_min_version keep their running values.");
}

// The process-wide services that read their setting once, told the new one.
void ApplyProcessWide(const SettingSet& changed) {
    if (Has(changed, SettingId::EchoQueueLines))
        platform::SetConsoleQueueLines(static_cast<std::size_t>(SettingNumber(SettingId::EchoQueueLines)));
    if ((changed & kTranscriptSettings).any()) ApplyTranscriptSettings();
}

// "a, b, c" in the order of the table.
std::string NamesOf(const SettingSet& set) {
    std::string names;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (!set.test(i)) continue;
        if (!names.empty()) names += ", ";
        names += Settings::NameOf(static_cast<SettingId>(i));
    }
    return names;
}

void ReportReload(const SettingSet& changed, const SettingSet& need_restart) {
    WriteLine(changed.none() ? "Settings reloaded: nothing changed."
                             : ("Settings reloaded: " + NamesOf(changed) + " changed.").c_str());
    if (need_restart.any())
        WriteLine(("Settings that need a restart to change: " + NamesOf(need_restart) + ".").c_str());
}

}  // namespace

SettingSet KeepListeningSettings(const Settings& running, Settings& candidate) {
    SettingSet kept;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto id = static_cast<SettingId>(i);
        if (!NeedsRestartToChange(id) || candidate.SameValue(id, running)) continue;
        candidate.TakeValue(id, running);
        kept.set(i);
    }
    return kept;
}

void ReloadSettings() {
    SettingsSnapshot running = CurrentSettings();
    if (running == nullptr) return;  // not serving yet
    auto candidate = std::make_shared<Settings>(*running);
    if (!ReadSettingsFileInto(*candidate) || !TrustedNetworksParse(*candidate, "")) {
        WriteLine("Settings not reloaded: nothing changed.");
        return;
    }
    SettingSet need_restart = KeepListeningSettings(*running, *candidate);
    LoadTlsPair(*running, candidate);
    WriteSettingWarnings(*candidate);
    SettingSet changed = DifferentSettings(*running, *candidate);
    PublishSettings(candidate);
    {
        PinnedSettings pin(candidate);
        ApplyProcessWide(changed);
    }
    ReportReload(changed, need_restart);
}
