// The settings beyond conf.inf: their names, ranges and defaults, the values in
// force and where each came from (the default, settings.inf or the console).
//
// The main thread fills them at start-up and at the console; once the server has
// started they are only read, by every thread, without a lock.
#pragma once
#include <cstddef>
#include <cstdint>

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

    // The names in the order `settings` lists them, and one value as it is shown.
    static const char* NameOf(SettingId id);
    void FormatValue(SettingId id, char* out, std::size_t size) const;

    // What the manual page and the packaged settings.inf say of a setting: one
    // line on what it does, and the values it takes ("1-86400", "on, off",
    // "up to 63 characters").
    static const char* DescriptionOf(SettingId id);
    static void FormatRange(SettingId id, char* out, std::size_t size);

private:
    struct Value {
        std::int64_t Number;
        char Text[kSettingTextSize];
        SettingSource Source;
    };
    static std::size_t Index(SettingId id) { return static_cast<std::size_t>(id); }
    Value values_[static_cast<std::size_t>(SettingId::Count)];
};

// The settings of this process.
Settings& ProcessSettings();
inline std::int64_t SettingNumber(SettingId id) { return ProcessSettings().Number(id); }
inline const char* SettingText(SettingId id) { return ProcessSettings().Text(id); }

// Reads settings.inf's text: "name = value" lines, blank lines and lines that begin
// with "#" ignored. Every refused line is passed to report(context, line number,
// text) and left out; the others take effect. Values set at the console stay.
// Gives the number of refused lines.
using SettingsErrorReport = void (*)(void* context, int line_number, const char* text);
int ReadSettingsText(const char* text, Settings& settings, SettingsErrorReport report, void* context);
