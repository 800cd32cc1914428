// The settings beyond conf.inf: their names, ranges and defaults, the values in
// force and where each came from (the default, settings.inf or the console).
//
// The main thread fills them at start-up and at the console. At start they are
// published as the first snapshot of the running settings, and a reload of
// settings.inf publishes the next; a snapshot is never changed, so every thread
// reads it without a lock (see "The running settings" below).
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>

enum class SettingId : int {
    AutologoutSeconds,
    LoginTimeoutSeconds,
    AuthFailureDelayMs,
    MaxAuthFailures,
    MaxSessions,
    MaxSessionsPerAddress,
    EchoQueueLines,
    TranscriptMaxBytes,
    TranscriptFlushMs,
    MaxMessages,
    MaxMessageBytes,
    ListenAddresses,
    LmtpPort,
    LmtpAddress,
    Pop3sPort,
    TlsCertificate,
    TlsPrivateKey,
    PlaintextLogin,
    TlsMinVersion,
    TlsHandshakeTimeoutSeconds,
    ProxyTrustedNetworks,
    DetailedLog,
    Transcript,
    TranscriptFile,
    TlsCiphers,
    TlsCiphersuites,
    PasswordScheme,
    HashWorkers,
    AuthCacheSeconds,
    MetricsPort,
    MetricsAddress,
    MetricsAllowedNetworks,
    Count,
};

enum class SettingSource { Default, File, Console };

// The longest text value: a path, or a list of addresses or networks.
inline constexpr std::size_t kSettingTextSize = 1024;

// Why a value was refused, as the console shows it after the name.
inline constexpr std::size_t kSettingErrorSize = 160;

class Settings {
public:
    Settings();

    std::int64_t Number(SettingId id) const { return values_[Index(id)].Number; }
    const char* Text(SettingId id) const { return values_[Index(id)].Text; }
    SettingSource Source(SettingId id) const { return values_[Index(id)].Source; }

    // Checks and takes a value given as text; on refusal *why says why and nothing changes.
    bool Set(const char* name, const char* value, SettingSource source, char (&why)[kSettingErrorSize]);

    // Back to the defaults: a new reading of settings.inf starts from them.
    void ResetFileValues();
    void ResetToDefault(SettingId id);
    // Whether the settings that depend on each other agree (a metrics_address
    // beyond loopback needs metrics_allowed_networks); when not, *why says why.
    bool CombinationAllowed(char (&why)[kSettingErrorSize]) const;

    // The names in the order `settings` lists them, and one value as it is shown.
    static const char* NameOf(SettingId id);
    void FormatValue(SettingId id, char* out, std::size_t size) const;

    // What the manual page and the packaged settings.inf say of a setting: one
    // line on what it does, and the values it takes ("1-86400", "on, off",
    // "up to 63 characters").
    static const char* DescriptionOf(SettingId id);
    static void FormatRange(SettingId id, char* out, std::size_t size);
    // Whether one setting has the same value in both; where each came from is not compared.
    bool SameValue(SettingId id, const Settings& other) const;
    // One setting back to the other's value, and its source.
    void TakeValue(SettingId id, const Settings& from) { values_[Index(id)] = from.values_[Index(id)]; }

private:
    struct Value {
        std::int64_t Number;
        char Text[kSettingTextSize];
        SettingSource Source;
    };
    static std::size_t Index(SettingId id) { return static_cast<std::size_t>(id); }
    bool CombinationAllowed(std::size_t index, const char* value, char (&why)[kSettingErrorSize]) const;
    Value values_[static_cast<std::size_t>(SettingId::Count)];
};

// The settings of this process as the console and settings.inf make them before
// start; once the first snapshot is published (at start) they are never changed.
Settings& ProcessSettings();

// --- The running settings ---
// The running settings are an immutable snapshot, held by shared pointer:
// whoever holds one keeps it alive, and a reload frees a snapshot only once
// the last holder lets it go. Each session takes the current snapshot when it
// is made and pins it on its thread for its whole life, so it keeps its
// settings however often they are reloaded; the accept loops pin the current
// one for each connection. A thread with nothing pinned reads
// ProcessSettings(). The one lock is taken where a snapshot is taken or
// published: once per connection, never per command.
using SettingsSnapshot = std::shared_ptr<const Settings>;

// The snapshot new connections get; empty until the first is published.
SettingsSnapshot CurrentSettings();
void PublishSettings(SettingsSnapshot settings);

// The snapshot pinned on this thread, else the current one: what a session made
// here takes.
SettingsSnapshot SnapshotForNewSession();

// Pins a snapshot on the calling thread while it lives (an empty one pins
// nothing); the pin before it comes back at its end.
class PinnedSettings {
public:
    explicit PinnedSettings(SettingsSnapshot settings);
    ~PinnedSettings();
    PinnedSettings(const PinnedSettings&) = delete;
    PinnedSettings& operator=(const PinnedSettings&) = delete;

private:
    SettingsSnapshot held_;
    const SettingsSnapshot* previous_;
};

// What the calling thread reads: its pinned snapshot, or ProcessSettings().
const Settings& ActiveSettings();
inline std::int64_t SettingNumber(SettingId id) { return ActiveSettings().Number(id); }
inline const char* SettingText(SettingId id) { return ActiveSettings().Text(id); }

// --- Reloading ---
using SettingSet = std::bitset<static_cast<std::size_t>(SettingId::Count)>;

// The listening settings: their sockets are bound at start, so a reload keeps
// their running values and only a restart changes them.
bool NeedsRestartToChange(SettingId id);
// The settings whose values differ between the two.
SettingSet DifferentSettings(const Settings& a, const Settings& b);

// Reads settings.inf's text: "name = value" lines, blank lines and lines that begin
// with "#" ignored. Every refused line is passed to report(context, line number,
// text) and left out; the others take effect. Values set at the console stay.
// Gives the number of refused lines. The text is size bytes, NUL bytes among
// them: a line that holds one is refused, never taken up to it.
using SettingsErrorReport = void (*)(void* context, int line_number, const char* text);
int ReadSettingsText(const char* text, std::size_t size, Settings& settings, SettingsErrorReport report, void* context);
// The same for a NUL-terminated text.
int ReadSettingsText(const char* text, Settings& settings, SettingsErrorReport report, void* context);
