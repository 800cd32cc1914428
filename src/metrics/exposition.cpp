// The families of the endpoint and the rules of both text formats.
#include "metrics/exposition.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace metrics {
namespace {

struct BuildInfo {
    char Version[64] = "";
    char Revision[64] = "";
    std::int64_t StartTime = 0;
};
// Written once at start-up, before the endpoint serves.
BuildInfo g_build;
std::atomic<DroppedLinesReader> g_transcript_dropped{nullptr};

const char* const kServiceNames[kServices] = {"pop3", "pop3s", "lmtp"};
const char* const kRefusalNames[kRefusals] = {"limit", "address_limit", "proxy_header"};
const char* const kMethodNames[kLoginMethods] = {"user", "plain", "login"};
const char* const kFailureNames[kLoginFailures] = {"wrong_password",    "no_such_mailbox",   "mailbox_locked",
                                                   "plaintext_refused", "too_many_failures", "mailbox_unreadable"};
const char* const kDeliveryNames[kDeliveryResults] = {"250", "4xx", "5xx"};
const char* const kVersionNames[kTlsVersions] = {"TLSv1.2", "TLSv1.3", "other"};

void WriteConnections(ExpositionWriter& w, const Totals& t) {
    w.Family("pop3server_connections_accepted", ExpositionWriter::Type::Counter,
             "Connections admitted to a session, by service.");
    for (std::size_t i = 0; i < kServices; ++i) w.Sample({{"service", kServiceNames[i]}}, t.Accepted[i]);
    w.Family("pop3server_connections_refused", ExpositionWriter::Type::Counter,
             "Connections closed without a session, by reason.");
    for (std::size_t i = 0; i < kRefusals; ++i) w.Sample({{"reason", kRefusalNames[i]}}, t.Refused[i]);
}

void WriteLogins(ExpositionWriter& w, const Totals& t) {
    w.Family("pop3server_logins", ExpositionWriter::Type::Counter, "Logins by method and result.");
    for (std::size_t m = 0; m < kLoginMethods; ++m) {
        std::int64_t failed = 0;
        for (std::size_t r = 0; r < kLoginFailures; ++r) failed += t.LoginFailures[m][r];
        w.Sample({{"method", kMethodNames[m]}, {"result", "ok"}}, t.Logins[m]);
        w.Sample({{"method", kMethodNames[m]}, {"result", "failed"}}, failed);
    }
    w.Family("pop3server_login_failures", ExpositionWriter::Type::Counter, "Failed logins by method and reason.");
    for (std::size_t m = 0; m < kLoginMethods; ++m) {
        for (std::size_t r = 0; r < kLoginFailures; ++r)
            w.Sample({{"method", kMethodNames[m]}, {"reason", kFailureNames[r]}}, t.LoginFailures[m][r]);
    }
}

void WriteSessions(ExpositionWriter& w, const Totals& t) {
    w.Family("pop3server_sessions", ExpositionWriter::Type::Gauge, "Sessions running now, by service.");
    w.Sample({{"service", "pop3"}}, t.Sessions[static_cast<int>(Gauge::Pop3Sessions)]);
    w.Sample({{"service", "lmtp"}}, t.Sessions[static_cast<int>(Gauge::LmtpSessions)]);
    w.Family("pop3server_tls_sessions", ExpositionWriter::Type::Gauge, "POP3 sessions running over TLS now.");
    w.Sample({}, t.Sessions[static_cast<int>(Gauge::TlsSessions)]);
    w.Family("pop3server_autologouts", ExpositionWriter::Type::Counter,
             "Sessions ended for being idle or not reading, by service.");
    w.Sample({{"service", "pop3"}}, t.Autologouts[static_cast<int>(Service::Pop3)]);
    w.Sample({{"service", "lmtp"}}, t.Autologouts[static_cast<int>(Service::Lmtp)]);
    w.Family("pop3server_session_duration_seconds", ExpositionWriter::Type::Histogram,
             "How long POP3 sessions lasted, from the connection to its end.");
    w.Histogram(kDurationBoundsMs, t.DurationBuckets, kDurationBuckets, t.DurationSumMs);
}

void WriteMessages(ExpositionWriter& w, const Totals& t) {
    w.Family("pop3server_messages_retrieved", ExpositionWriter::Type::Counter, "Messages sent whole for RETR.");
    w.Sample({}, t.Retrieved);
    w.Family("pop3server_message_bytes_sent", ExpositionWriter::Type::Counter,
             "Octets of messages sent for RETR and TOP, as sent (dot-stuffed, CR LF line ends).");
    w.Sample({}, t.MessageBytesSent);
    w.Family("pop3server_messages_deleted", ExpositionWriter::Type::Counter, "Messages removed at QUIT.");
    w.Sample({}, t.Deleted);
    w.Family("pop3server_deliveries", ExpositionWriter::Type::Counter,
             "Messages delivered to a recipient, or refused, by path and reply.");
    for (std::size_t i = 0; i < kDeliveryResults; ++i)
        w.Sample({{"path", "lmtp"}, {"result", kDeliveryNames[i]}}, t.Deliveries[i]);
    w.Family("pop3server_delivered_bytes", ExpositionWriter::Type::Counter,
             "Octets of messages delivered, as stored, by path.");
    w.Sample({{"path", "lmtp"}}, t.DeliveredBytes);
}

void WriteTls(ExpositionWriter& w, const Totals& t) {
    w.Family("pop3server_tls_handshakes", ExpositionWriter::Type::Counter, "TLS handshakes by result and version.");
    for (std::size_t v = 0; v < kTlsVersions; ++v)
        w.Sample({{"result", "ok"}, {"version", kVersionNames[v]}}, t.Handshakes[0][v]);
    w.Sample({{"result", "failed"}, {"version", "none"}}, t.Handshakes[1][0] + t.Handshakes[1][1] + t.Handshakes[1][2]);
}

void WriteProcess(ExpositionWriter& w) {
    w.Family("pop3server_echo_dropped_lines", ExpositionWriter::Type::Counter,
             "Console lines dropped because the console fell behind.");
    w.Sample({}, static_cast<std::int64_t>(platform::ConsoleLinesDropped()));
    if (DroppedLinesReader reader = g_transcript_dropped.load(std::memory_order_acquire); reader != nullptr) {
        w.Family("pop3server_transcript_dropped_lines", ExpositionWriter::Type::Counter,
                 "Transcript lines dropped because the file fell behind.");
        w.Sample({}, static_cast<std::int64_t>(reader()));
    }
    w.Family("pop3server_start_time_seconds", ExpositionWriter::Type::Gauge,
             "When the process started, in seconds since the Unix epoch.");
    w.Sample({}, g_build.StartTime);
    w.Family("pop3server_build", ExpositionWriter::Type::Info, "The version and git revision of the program.");
    w.Sample({{"version", g_build.Version}, {"revision", g_build.Revision}}, 1, "_info");
}

}  // namespace

Format FormatForAccept(const char* accept) {
    return accept != nullptr && std::strstr(accept, "application/openmetrics-text") != nullptr ? Format::OpenMetrics
                                                                                               : Format::Prometheus;
}

const char* ContentTypeOf(Format format) {
    return format == Format::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                         : "text/plain; version=0.0.4; charset=utf-8";
}

void SetBuildInfo(const char* version, const char* revision, std::int64_t start_time_seconds) {
    std::snprintf(g_build.Version, sizeof g_build.Version, "%s", version);
    std::snprintf(g_build.Revision, sizeof g_build.Revision, "%s", revision);
    g_build.StartTime = start_time_seconds;
}

void SetTranscriptDroppedLinesReader(DroppedLinesReader reader) {
    g_transcript_dropped.store(reader, std::memory_order_release);
}

// HELP text escapes backslash and line feed, label values the double quote too
// (and OpenMetrics wants it escaped in HELP as well).
void ExpositionWriter::WriteEscaped(const char* text, bool quotes) {
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at == '\\') out_ += "\\\\";
        else if (*at == '\n') out_ += "\\n";
        else if (*at == '"' && quotes) out_ += "\\\"";
        else out_ += *at;
    }
}

void ExpositionWriter::Family(const char* name, Type type, const char* help) {
    family_ = name;
    type_ = type;
    std::string named = family_;
    const char* type_word = "gauge";
    switch (type) {
        case Type::Counter:
            type_word = "counter";
            if (format_ == Format::Prometheus) named += "_total";
            break;
        case Type::Gauge: break;
        case Type::Histogram: type_word = "histogram"; break;
        case Type::Info:
            // The classic format has no info type: a gauge of value 1 stands for it.
            if (format_ == Format::OpenMetrics) type_word = "info";
            else named += "_info";
            break;
    }
    out_ += "# HELP ";
    out_ += named;
    out_ += ' ';
    WriteEscaped(help, format_ == Format::OpenMetrics);
    out_ += "\n# TYPE ";
    out_ += named;
    out_ += ' ';
    out_ += type_word;
    out_ += '\n';
}

void ExpositionWriter::WriteSampleName(const char* suffix) {
    out_ += family_;
    if (type_ == Type::Counter) out_ += "_total";
    else if (type_ == Type::Info && *suffix == '\0') out_ += "_info";
    else out_ += suffix;
}

void ExpositionWriter::WriteLabels(std::initializer_list<Label> labels, const char* le) {
    if (labels.size() == 0 && le == nullptr) return;
    out_ += '{';
    bool first = true;
    for (const Label& label : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += label.Name;
        out_ += "=\"";
        WriteEscaped(label.Value, true);
        out_ += '"';
    }
    if (le != nullptr) {
        if (!first) out_ += ',';
        out_ += "le=\"";
        out_ += le;
        out_ += '"';
    }
    out_ += '}';
}

void ExpositionWriter::Sample(std::initializer_list<Label> labels, std::int64_t value, const char* suffix) {
    char number[24];
    std::snprintf(number, sizeof number, "%" PRId64, value);
    SampleText(labels, number, suffix);
}

void ExpositionWriter::SampleText(std::initializer_list<Label> labels, const char* value, const char* suffix) {
    WriteSampleName(type_ == Type::Info ? "" : suffix);
    WriteLabels(labels, nullptr);
    out_ += ' ';
    out_ += value;
    out_ += '\n';
}

void ExpositionWriter::Histogram(const std::int64_t* bounds_ms, const std::int64_t* buckets, std::size_t count,
                                 std::int64_t sum_ms) {
    std::int64_t cumulative = 0;
    char le[32];
    char number[32];
    for (std::size_t i = 0; i < count; ++i) {
        cumulative += buckets[i];
        if (i + 1 < count) std::snprintf(le, sizeof le, "%.1f", static_cast<double>(bounds_ms[i]) / 1000.0);
        else std::snprintf(le, sizeof le, "+Inf");
        out_ += family_;
        out_ += "_bucket";
        WriteLabels({}, le);
        std::snprintf(number, sizeof number, " %" PRId64 "\n", cumulative);
        out_ += number;
    }
    std::snprintf(number, sizeof number, "%" PRId64 ".%03" PRId64, sum_ms / 1000, sum_ms % 1000);
    SampleText({}, number, "_sum");
    Sample({}, cumulative, "_count");
}

void ExpositionWriter::End() {
    if (format_ == Format::OpenMetrics) out_ += "# EOF\n";
}

void WriteExposition(const Totals& totals, Format format, std::string& out) {
    ExpositionWriter writer(out, format);
    WriteConnections(writer, totals);
    WriteLogins(writer, totals);
    WriteSessions(writer, totals);
    WriteMessages(writer, totals);
    WriteTls(writer, totals);
    WriteProcess(writer);
    writer.End();
}

}  // namespace metrics
