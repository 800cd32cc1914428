// The table of settings and the rules of settings.inf.
#include "base/settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "base/decimal.h"
#include "base/limits.h"
#include "base/white_space.h"

namespace {

// FileName: a plain name of a file in the store, beside conf.inf.
enum class Kind { Number, Text, Choice, FileName };

struct SettingRow {
    const char* Name;
    Kind Type;
    std::int64_t Minimum;  // numbers: the range; texts: the shortest and longest length
    std::int64_t Maximum;
    std::int64_t DefaultNumber;
    const char* DefaultText;  // texts and choices
    const char* Choices;      // choices: the allowed words, separated by "|"
    const char* Description;  // one line for the manual page and settings.inf
};

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// In the order of SettingId.
constexpr SettingRow kRows[] = {
    {"autologout_seconds", Kind::Number, 1, kDay, 600, nullptr, nullptr,
     "A logged-in client that sends nothing, or reads nothing of a reply, this long is logged out."},
    {"login_timeout_seconds", Kind::Number, 1, kDay, 600, nullptr, nullptr,
     "The time a client has from the greeting to a successful login."},
    {"auth_failure_delay_ms", Kind::Number, 0, 60000, 2000, nullptr, nullptr,
     "The wait before a refused login is answered, doubled for each further failure from one address (up to 60 s)."},
    {"max_auth_failures", Kind::Number, 1, 1000, 3, nullptr, nullptr,
     "Refused logins after which the connection is closed."},
    {"max_sessions", Kind::Number, 1, 1000000, 20000, nullptr, nullptr,
     "Sessions at once; a client over the limit is refused before the greeting."},
    {"max_sessions_per_address", Kind::Number, 1, 1000000, 50, nullptr, nullptr,
     "Sessions at once from one client address (an IPv6 client: its /64)."},
    {"echo_queue_lines", Kind::Number, 1, 1000000, 10000, nullptr, nullptr,
     "Console lines queued for a slow console before lines are dropped."},
    {"transcript_max_bytes", Kind::Number, 65536, 1024 * kGiB, kGiB, nullptr, nullptr,
     "The transcript's bound: a write past it renames the file to its old generation and begins a new one."},
    {"transcript_flush_ms", Kind::Number, 10, 60000, 1000, nullptr, nullptr,
     "How often a waiting session's transcript lines are written."},
    {"max_messages", Kind::Number, 1, 1000000, 10, nullptr, nullptr,
     "Messages a session's maildrop holds, the oldest first; raise it when clients leave mail on the server."},
    {"max_message_bytes", Kind::Number, 1, 64 * kGiB, 104857600, nullptr, nullptr,
     "The largest message the delivery agent and LMTP take."},
    {"listen_addresses", Kind::Text, 0, kSettingTextSize - 1, 0, "", nullptr,
     "Further IPv4 and IPv6 addresses to serve POP3 on with conf.inf's port, comma-separated."},
    {"lmtp_port", Kind::Number, 0, 65535, 0, nullptr, nullptr,
     "The port of LMTP for the mail transfer agent; 0 is off."},
    {"lmtp_address", Kind::Text, 0, 63, 0, "127.0.0.1", nullptr, "The IPv4 or IPv6 address LMTP listens on."},
    {"pop3s_port", Kind::Number, 0, 65535, 0, nullptr, nullptr,
     "The port of POP3 over TLS from the first byte (995 by convention); 0 is off."},
    {"tls_certificate", Kind::Text, 0, 259, 0, "", nullptr,
     "The PEM certificate chain, the server's certificate first; with the key it turns TLS on."},
    {"tls_private_key", Kind::Text, 0, 259, 0, "", nullptr, "The PEM file of the certificate's private key."},
    {"plaintext_login", Kind::Choice, 0, 0, 0, "loopback", "loopback|allowed|never",
     "Where USER and PASS may be sent without TLS once TLS is on: from loopback only, from everywhere, or never."},
    {"tls_min_version", Kind::Choice, 0, 0, 0, "1.2", "1.2|1.3", "The oldest TLS version accepted."},
    {"tls_handshake_timeout_seconds", Kind::Number, 1, 3600, 60, nullptr, nullptr,
     "A TLS handshake that takes longer ends its connection."},
    {"proxy_trusted_networks", Kind::Text, 0, kSettingTextSize - 1, 0, "", nullptr,
     "Addresses or CIDR networks of the balancers whose PROXY protocol header is honoured; empty is off."},
    {"detailed_log", Kind::Choice, 0, 0, 0, "off", "on|off",
     "Console lines for logins, failed logins (user, address, reason), session summaries and why a bind failed."},
    {"transcript", Kind::Choice, 0, 0, 0, "on", "on|off",
     "Whether the transcript of every dialogue is written; it holds every retrieved message in the clear."},
    {"transcript_file", Kind::FileName, 1, 63, 0, "pop3_report.txt", nullptr,
     "The transcript's file name in the store."},
    {"tls_ciphers", Kind::Text, 1, 511, 0, limits::kTls12Ciphers, nullptr,
     "The TLS 1.2 cipher suites in the server's order, in OpenSSL's cipher-list syntax."},
    {"tls_ciphersuites", Kind::Text, 1, 255, 0, limits::kTls13Ciphersuites, nullptr,
     "The TLS 1.3 cipher suites in the server's order, their names separated by colons."},
    {"password_scheme", Kind::Choice, 0, 0, 0, "plain", "plain|yescrypt|bcrypt|sha512crypt",
     "How chpswd and the administration commands store a new password: in the clear, or as a crypt(3) hash."},
    {"hash_workers", Kind::Number, 0, 1024, 0, nullptr, nullptr,
     "Password hashes verified at once, the other logins waiting in turn; 0 is one for each processor."},
    {"auth_cache_seconds", Kind::Number, 0, kDay, 300, nullptr, nullptr,
     "How long a login verified against a hash is remembered, so that it is not hashed again; 0 is off."},
    {"metrics_port", Kind::Number, 0, 65535, 0, nullptr, nullptr,
     "The port of the HTTP endpoint /metrics for Prometheus; 0 is off."},
    {"metrics_address", Kind::Text, 1, 63, 0, "127.0.0.1", nullptr,
     "The IPv4 or IPv6 address the metrics endpoint listens on; any but loopback needs metrics_allowed_networks."},
    {"metrics_allowed_networks", Kind::Text, 0, kSettingTextSize - 1, 0, "", nullptr,
     "Addresses or CIDR networks that may scrape the metrics endpoint; empty: any that can reach its address."},
};
// A row added without its SettingId, or the reverse, stops the build. Only the count is checked:
// two rows in swapped order would compile and give each setting the other's name and limits.
static_assert(sizeof kRows / sizeof kRows[0] == static_cast<std::size_t>(SettingId::Count));

const SettingRow* FindRow(const char* name, std::size_t* index) {
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        if (std::strcmp(kRows[i].Name, name) == 0) {
            *index = i;
            return &kRows[i];
        }
    }
    return nullptr;
}

// A decimal number of at most 18 digits, nothing else: "-5", "1e3", "0x10" and
// "12abc" are refused rather than read in part.
bool ParseDecimal(const char* text, std::int64_t* value) {
    bool negative = *text == '-';
    if (negative) ++text;
    std::uint64_t digits = 0;
    if (!ParseDecimalDigits(text, 18, &digits)) return false;
    std::int64_t result = static_cast<std::int64_t>(digits);
    *value = negative ? -result : result;
    return true;
}

// Compares whole words between the bars, length first. With "1.2|1.3" the word "1" fails because
// its length is 1 and not 3, and the full text "1.2|1.3" fails because 7 is not 3 either.
bool IsChoice(const char* choices, const char* word) {
    std::size_t length = std::strlen(word);
    for (const char* at = choices; *at != '\0';) {
        const char* bar = std::strchr(at, '|');
        std::size_t choice_length = bar != nullptr ? static_cast<std::size_t>(bar - at) : std::strlen(at);
        if (choice_length == length && std::strncmp(at, word, length) == 0) return true;
        if (bar == nullptr) break;
        at = bar + 1;
    }
    return false;
}

// The parsed number is written to *number even when the range check then fails, so a caller must
// not pass the value in force.
bool CheckNumber(const SettingRow& row, const char* value, std::int64_t* number, char (&why)[kSettingErrorSize]) {
    if (!ParseDecimal(value, number)) {
        // The quoted value is cut to 40 characters so that the words after it still fit in the
        // buffer.
        std::snprintf(why, sizeof why, "\"%.40s\" is not a whole number", value);
        return false;
    }
    if (*number < row.Minimum || *number > row.Maximum) {
        std::snprintf(why, sizeof why, "%" PRId64 " is out of range %" PRId64 "-%" PRId64, *number, row.Minimum,
                      row.Maximum);
        return false;
    }
    return true;
}

// The store's own files and the names that lead out of it are never taken: the
// file is written by the server and must be no setting, password or other directory.
bool IsPlainFileName(const char* value) {
    if (std::strcmp(value, ".") == 0 || std::strcmp(value, "..") == 0) return false;
    if (std::strpbrk(value, "/\\:") != nullptr) return false;
    for (const char* reserved : {"conf.inf", "settings.inf", "password.inf"}) {
        if (std::strcmp(value, reserved) == 0) return false;
    }
    return true;
}

bool CheckText(const SettingRow& row, const char* value, char (&why)[kSettingErrorSize]) {
    if (row.Type == Kind::Choice && !IsChoice(row.Choices, value)) {
        std::snprintf(why, sizeof why, "\"%.40s\" is none of %s", value, row.Choices);
        return false;
    }
    if (row.Type != Kind::Choice && std::strlen(value) > static_cast<std::size_t>(row.Maximum)) {
        std::snprintf(why, sizeof why, "the value is longer than %" PRId64 " characters", row.Maximum);
        return false;
    }
    if (row.Type == Kind::Text && std::strlen(value) < static_cast<std::size_t>(row.Minimum)) {
        std::snprintf(why, sizeof why, "the value is empty");
        return false;
    }
    if (row.Type == Kind::FileName && (value[0] == '\0' || !IsPlainFileName(value))) {
        std::snprintf(why, sizeof why, "\"%.40s\" is not a plain file name of the store", value);
        return false;
    }
    return true;
}

// Metrics tell who logs in and how often: on an address others can reach, only
// the networks the operator names may read them. Loopback is 127.0.0.0/8 or ::1.
bool IsLoopbackLiteral(const char* text) { return std::strncmp(text, "127.", 4) == 0 || std::strcmp(text, "::1") == 0; }

bool MetricsAddressAllowed(const char* address, const char* allowed_networks, char (&why)[kSettingErrorSize]) {
    if (IsLoopbackLiteral(address) || allowed_networks[0] != '\0') return true;
    std::snprintf(why, sizeof why, "metrics_address \"%.40s\" is not loopback and metrics_allowed_networks is empty",
                  address);
    return false;
}

}  // namespace

// Both halves of a value are defined whatever its kind: a number's text is empty and a text's
// number is 0.
Settings::Settings() : values_{} {
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        values_[i].Number = kRows[i].DefaultNumber;
        if (kRows[i].DefaultText != nullptr)
            std::snprintf(values_[i].Text, kSettingTextSize, "%s", kRows[i].DefaultText);
        values_[i].Source = SettingSource::Default;
    }
}

bool Settings::Set(const char* name, const char* value, SettingSource source, char (&why)[kSettingErrorSize]) {
    std::size_t index;
    const SettingRow* row = FindRow(name, &index);
    if (row == nullptr) {
        std::snprintf(why, sizeof why, "unknown setting \"%.60s\"", name);
        return false;
    }
    Value& target = values_[index];
    if (source == SettingSource::File && target.Source == SettingSource::Console) return true;
    if (source != SettingSource::File && !CombinationAllowed(index, value, why)) return false;
    if (row->Type == Kind::Number) {
        std::int64_t number;
        if (!CheckNumber(*row, value, &number, why)) return false;
        target.Number = number;
    } else {
        if (!CheckText(*row, value, why)) return false;
        std::snprintf(target.Text, kSettingTextSize, "%s", value);
    }
    target.Source = source;
    return true;
}

// A rule between two settings; settings.inf is checked once it is read whole,
// so that the order of its lines does not matter.
bool Settings::CombinationAllowed(std::size_t index, const char* value, char (&why)[kSettingErrorSize]) const {
    const std::size_t address = Index(SettingId::MetricsAddress);
    const std::size_t allowed = Index(SettingId::MetricsAllowedNetworks);
    if (index == address) return MetricsAddressAllowed(value, values_[allowed].Text, why);
    if (index == allowed) return MetricsAddressAllowed(values_[address].Text, value, why);
    return true;
}

bool Settings::CombinationAllowed(char (&why)[kSettingErrorSize]) const {
    return CombinationAllowed(Index(SettingId::MetricsAddress), values_[Index(SettingId::MetricsAddress)].Text, why);
}

void Settings::ResetFileValues() {
    Settings defaults;
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        // The whole value is copied, source included, so the setting counts as a default again and
        // the next reading may fill it.
        if (values_[i].Source == SettingSource::File) values_[i] = defaults.values_[i];
    }
}

void Settings::ResetToDefault(SettingId id) { values_[Index(id)] = Settings().values_[Index(id)]; }

const char* Settings::NameOf(SettingId id) { return kRows[Index(id)].Name; }

const char* Settings::DescriptionOf(SettingId id) { return kRows[Index(id)].Description; }

void Settings::FormatRange(SettingId id, char* out, std::size_t size) {
    const SettingRow& row = kRows[Index(id)];
    std::size_t used = 0;
    if (size == 0) return;
    switch (row.Type) {
        case Kind::Number: std::snprintf(out, size, "%" PRId64 "-%" PRId64, row.Minimum, row.Maximum); return;
        case Kind::Text: std::snprintf(out, size, "up to %" PRId64 " characters", row.Maximum); return;
        case Kind::FileName:
            std::snprintf(out, size, "a file name in the store, up to %" PRId64 " characters", row.Maximum);
            return;
        case Kind::Choice:
            // "on|off" is shown as "on, off", cut where the buffer ends.
            for (const char* at = row.Choices; *at != '\0'; ++at) {
                const char* piece = *at == '|' ? ", " : at;
                std::size_t length = *at == '|' ? 2 : 1;
                if (used + length >= size) break;
                std::memcpy(out + used, piece, length);
                used += length;
            }
            out[used] = '\0';
            return;
    }
}

void Settings::FormatValue(SettingId id, char* out, std::size_t size) const {
    const Value& value = values_[Index(id)];
    if (kRows[Index(id)].Type == Kind::Number) std::snprintf(out, size, "%" PRId64, value.Number);
    else std::snprintf(out, size, "%s", value.Text);
}

bool Settings::SameValue(SettingId id, const Settings& other) const {
    const Value& mine = values_[Index(id)];
    const Value& theirs = other.values_[Index(id)];
    if (kRows[Index(id)].Type == Kind::Number) return mine.Number == theirs.Number;
    return std::strcmp(mine.Text, theirs.Text) == 0;
}

// The object is made on the first call; the language runs this initialisation once even if several
// threads arrive together.
Settings& ProcessSettings() {
    static Settings* settings = new Settings;  // never destroyed: threads read it until the end
    return *settings;
}

namespace {

// Never destroyed: accept loops may still take snapshots while the process ends.
struct PublishedSettings {
    std::mutex Lock;
    SettingsSnapshot Current;
};

PublishedSettings& Published() {
    static PublishedSettings* published = new PublishedSettings;
    return *published;
}

// Points into the PinnedSettings that pinned it, on this thread's stack.
thread_local const SettingsSnapshot* t_pinned = nullptr;

}  // namespace

SettingsSnapshot CurrentSettings() {
    PublishedSettings& published = Published();
    std::lock_guard<std::mutex> hold(published.Lock);
    return published.Current;
}

// The old snapshot is let go outside the lock: freeing it, when this was its
// last holder, keeps no reader waiting.
void PublishSettings(SettingsSnapshot settings) {
    PublishedSettings& published = Published();
    {
        std::lock_guard<std::mutex> hold(published.Lock);
        published.Current.swap(settings);
    }
}

SettingsSnapshot SnapshotForNewSession() { return t_pinned != nullptr ? *t_pinned : CurrentSettings(); }

PinnedSettings::PinnedSettings(SettingsSnapshot settings) : held_(std::move(settings)), previous_(t_pinned) {
    if (held_ != nullptr) t_pinned = &held_;
}

PinnedSettings::~PinnedSettings() { t_pinned = previous_; }

const Settings& ActiveSettings() { return t_pinned != nullptr ? **t_pinned : ProcessSettings(); }

bool NeedsRestartToChange(SettingId id) {
    switch (id) {
        case SettingId::ListenAddresses:
        case SettingId::Pop3sPort:
        case SettingId::LmtpPort:
        case SettingId::LmtpAddress:
        case SettingId::MetricsPort:
        case SettingId::MetricsAddress:
        case SettingId::MetricsAllowedNetworks: return true;
        default: return false;
    }
}

SettingSet DifferentSettings(const Settings& a, const Settings& b) {
    SettingSet different;
    for (std::size_t i = 0; i < different.size(); ++i) {
        if (!a.SameValue(static_cast<SettingId>(i), b)) different.set(i);
    }
    return different;
}

namespace {

// One line of settings.inf without its line end; false with *why on a bad line.
bool ReadSettingLine(char* line, Settings& settings, char (&why)[kSettingErrorSize]) {
    // Trimming the end also removes the carriage return of a line that ended in CR LF.
    std::size_t length = std::strlen(line);
    while (length > 0 && IsWhiteSpace(line[length - 1])) line[--length] = '\0';
    char* start = line;
    while (IsWhiteSpace(*start)) ++start;
    // The "#" counts only as the first character after white space. Later in the line it belongs
    // to the value: "name = a # b" gives "a # b".
    if (*start == '\0' || *start == '#') return true;
    // The first "=" divides the line, so a value may contain more of them.
    char* equals = std::strchr(start, '=');
    if (equals == nullptr) {
        std::snprintf(why, sizeof why, "\"%.60s\" is not of the form name = value", start);
        return false;
    }
    // The name may shrink to nothing: "= 5" passes an empty name to Set, which refuses it as
    // unknown.
    char* name_end = equals;
    while (name_end > start && IsWhiteSpace(name_end[-1])) --name_end;
    *name_end = '\0';
    char* value = equals + 1;
    while (IsWhiteSpace(*value)) ++value;
    return settings.Set(start, value, SettingSource::File, why);
}

}  // namespace

int ReadSettingsText(const char* text, std::size_t size, Settings& settings, SettingsErrorReport report,
                     void* context) {
    int refused = 0;
    int line_number = 0;
    int address_line = 0;  // the line that set metrics_address
    char line[kSettingTextSize + 128];
    const char* end = text + size;
    while (text < end) {
        ++line_number;
        const char* feed = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        std::size_t length = static_cast<std::size_t>((feed != nullptr ? feed : end) - text);
        char why[kSettingErrorSize] = "the line is too long";
        bool good = length < sizeof line;
        // A NUL byte would end the line there and take what stands before it.
        if (good && std::memchr(text, '\0', length) != nullptr) {
            std::snprintf(why, sizeof why, "the line holds a NUL byte");
            good = false;
        }
        if (good) {
            std::memcpy(line, text, length);
            line[length] = '\0';
            good = ReadSettingLine(line, settings, why);
        }
        if (good && settings.Source(SettingId::MetricsAddress) == SettingSource::File && address_line == 0)
            address_line = line_number;
        if (!good) {
            ++refused;
            report(context, line_number, why);
        }
        text += length + (feed != nullptr ? 1 : 0);
    }
    char why[kSettingErrorSize];
    if (!settings.CombinationAllowed(why)) {
        ++refused;
        report(context, address_line != 0 ? address_line : line_number, why);
        settings.ResetToDefault(SettingId::MetricsAddress);
    }
    return refused;
}

int ReadSettingsText(const char* text, Settings& settings, SettingsErrorReport report, void* context) {
    return ReadSettingsText(text, std::strlen(text), settings, report, context);
}
