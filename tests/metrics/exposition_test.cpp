// The text a scrape gets: each family's HELP and TYPE, the names of counter
// samples, the escaping of label values, the histogram's cumulative buckets
// and the OpenMetrics end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace {

using metrics::ExpositionWriter;
using metrics::Format;

std::string Written(Format format, void (*write)(ExpositionWriter&)) {
    std::string out;
    ExpositionWriter writer(out, format);
    write(writer);
    writer.End();
    return out;
}

TEST(ExpositionTest, CounterFamilyIsNamedWithTotalInTheClassicFormatAndWithoutInOpenMetrics) {
    auto write = [](ExpositionWriter& w) {
        w.Family("pop3server_logins", ExpositionWriter::Type::Counter, "Logins.");
        w.Sample({{"method", "user"}}, 3);
    };
    EXPECT_EQ(Written(Format::Prometheus, write),
              "# HELP pop3server_logins_total Logins.\n"
              "# TYPE pop3server_logins_total counter\n"
              "pop3server_logins_total{method=\"user\"} 3\n");
    EXPECT_EQ(Written(Format::OpenMetrics, write),
              "# HELP pop3server_logins Logins.\n"
              "# TYPE pop3server_logins counter\n"
              "pop3server_logins_total{method=\"user\"} 3\n"
              "# EOF\n");
}

TEST(ExpositionTest, GaugeWithoutLabelsAndInfoInBothFormats) {
    auto write = [](ExpositionWriter& w) {
        w.Family("pop3server_tls_sessions", ExpositionWriter::Type::Gauge, "Now.");
        w.Sample({}, -1);
        w.Family("pop3server_build", ExpositionWriter::Type::Info, "Build.");
        w.Sample({{"version", "1.0"}}, 1, "_info");
    };
    EXPECT_EQ(Written(Format::Prometheus, write),
              "# HELP pop3server_tls_sessions Now.\n# TYPE pop3server_tls_sessions gauge\npop3server_tls_sessions -1\n"
              "# HELP pop3server_build_info Build.\n# TYPE pop3server_build_info gauge\n"
              "pop3server_build_info{version=\"1.0\"} 1\n");
    EXPECT_EQ(Written(Format::OpenMetrics, write),
              "# HELP pop3server_tls_sessions Now.\n# TYPE pop3server_tls_sessions gauge\npop3server_tls_sessions -1\n"
              "# HELP pop3server_build Build.\n# TYPE pop3server_build info\n"
              "pop3server_build_info{version=\"1.0\"} 1\n# EOF\n");
}

TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
    auto write = [](ExpositionWriter& w) {
        w.Family("pop3server_build", ExpositionWriter::Type::Gauge, "A \\ back\nslash \"quoted\".");
        w.Sample({{"revision", "a\"b\\c\nd"}}, 1);
    };
    EXPECT_EQ(Written(Format::Prometheus, write),
              "# HELP pop3server_build A \\\\ back\\nslash \"quoted\".\n# TYPE pop3server_build gauge\n"
              "pop3server_build{revision=\"a\\\"b\\\\c\\nd\"} 1\n");
    EXPECT_NE(Written(Format::OpenMetrics, write).find("# HELP pop3server_build A \\\\ back\\nslash \\\"quoted\\\".\n"),
              std::string::npos);
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndInInf) {
    const std::int64_t bounds[] = {100, 1500};
    const std::int64_t buckets[] = {2, 0, 1};  // each alone; the last one past every bound
    auto out = std::string();
    ExpositionWriter w(out, Format::Prometheus);
    w.Family("pop3server_session_duration_seconds", ExpositionWriter::Type::Histogram, "Length.");
    w.Histogram(bounds, buckets, 3, 4250);
    EXPECT_EQ(out,
              "# HELP pop3server_session_duration_seconds Length.\n"
              "# TYPE pop3server_session_duration_seconds histogram\n"
              "pop3server_session_duration_seconds_bucket{le=\"0.1\"} 2\n"
              "pop3server_session_duration_seconds_bucket{le=\"1.5\"} 2\n"
              "pop3server_session_duration_seconds_bucket{le=\"+Inf\"} 3\n"
              "pop3server_session_duration_seconds_sum 4.250\n"
              "pop3server_session_duration_seconds_count 3\n");
}

TEST(ExpositionTest, AcceptHeaderChoosesTheFormat) {
    EXPECT_EQ(metrics::FormatForAccept(nullptr), Format::Prometheus);
    EXPECT_EQ(metrics::FormatForAccept("text/plain;version=0.0.4;q=0.5,*/*;q=0.1"), Format::Prometheus);
    EXPECT_EQ(metrics::FormatForAccept("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"),
              Format::OpenMetrics);
    EXPECT_NE(std::string(metrics::ContentTypeOf(Format::OpenMetrics)).find("application/openmetrics-text"),
              std::string::npos);
}

// Every family of the server, once: its HELP and TYPE come before its samples,
// and no sample is of a family that was not begun.
TEST(ExpositionTest, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
    metrics::SetBuildInfo("1.2.3", "abc", 1700000000);
    std::string out;
    metrics::WriteExposition(metrics::Totals{}, Format::Prometheus, out);
    std::string family;
    std::vector<std::string> families;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            families.push_back(family);
            continue;
        }
        if (line.rfind("# TYPE " + family + " ", 0) == 0) continue;
        ASSERT_FALSE(family.empty()) << line;
        EXPECT_EQ(line.rfind("pop3server_", 0), 0u) << line;
        // A histogram's samples add their suffix to the family's name.
        EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside " << family;
    }
    const std::vector<std::string> expected = {"pop3server_connections_accepted_total",
                                               "pop3server_connections_refused_total",
                                               "pop3server_logins_total",
                                               "pop3server_login_failures_total",
                                               "pop3server_sessions",
                                               "pop3server_tls_sessions",
                                               "pop3server_autologouts_total",
                                               "pop3server_session_duration_seconds",
                                               "pop3server_messages_retrieved_total",
                                               "pop3server_message_bytes_sent_total",
                                               "pop3server_messages_deleted_total",
                                               "pop3server_deliveries_total",
                                               "pop3server_delivered_bytes_total",
                                               "pop3server_tls_handshakes_total",
                                               "pop3server_echo_dropped_lines_total",
                                               "pop3server_start_time_seconds",
                                               "pop3server_build_info"};
    EXPECT_EQ(families, expected);
    EXPECT_NE(out.find("pop3server_build_info{version=\"1.2.3\",revision=\"abc\"} 1\n"), std::string::npos);
    EXPECT_NE(out.find("pop3server_start_time_seconds 1700000000\n"), std::string::npos);
    EXPECT_NE(out.find("pop3server_session_duration_seconds_bucket{le=\"+Inf\"} 0\n"), std::string::npos);
    EXPECT_EQ(out.find("# EOF"), std::string::npos);
}

// Counts from many threads land in several shards; the sum holds them all, and
// a gauge given back on another thread than the one that took it sums to zero.
TEST(MetricsTest, CountsFromManyThreadsAddUp) {
    metrics::Totals before = metrics::Sum();
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<metrics::GaugeHold>> holds(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &holds] {
            for (int n = 0; n < 1000; ++n) metrics::CountLogin(metrics::LoginMethod::Plain);
            metrics::CountSessionEnd(i * 1000);
            holds[i] = std::make_unique<metrics::GaugeHold>(metrics::Gauge::LmtpSessions);
        });
    }
    for (auto& thread : threads) thread.join();
    metrics::Totals during = metrics::Sum();
    holds.clear();
    metrics::Totals after = metrics::Sum();
    EXPECT_EQ(after.Logins[1] - before.Logins[1], 8000);
    EXPECT_EQ(during.Sessions[1] - before.Sessions[1], 8);
    EXPECT_EQ(after.Sessions[1], before.Sessions[1]);
    // 0 s and 1 s are in the 0.1 s and 1 s buckets; 2-5 s in 5 s, 6 and 7 s in 10 s.
    EXPECT_EQ(after.DurationBuckets[0] - before.DurationBuckets[0], 1);
    EXPECT_EQ(after.DurationBuckets[2] - before.DurationBuckets[2], 1);
    EXPECT_EQ(after.DurationBuckets[3] - before.DurationBuckets[3], 4);
    EXPECT_EQ(after.DurationBuckets[4] - before.DurationBuckets[4], 2);
    EXPECT_EQ(after.DurationSumMs - before.DurationSumMs, 28000);
}

}  // namespace

namespace {

std::uint64_t SevenDropped() { return 7; }

TEST(ExpositionTest, TranscriptDropsAreShownOnceTheirReaderIsSet) {
    metrics::SetTranscriptDroppedLinesReader(SevenDropped);
    std::string out;
    metrics::WriteExposition(metrics::Totals{}, Format::OpenMetrics, out);
    metrics::SetTranscriptDroppedLinesReader(nullptr);
    EXPECT_NE(out.find("# TYPE pop3server_transcript_dropped_lines counter\n"
                       "pop3server_transcript_dropped_lines_total 7\n"),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "# EOF\n");
}

}  // namespace
