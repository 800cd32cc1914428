// The text a scrape gets: the Prometheus text format (version 0.0.4), or
// OpenMetrics 1.0 with its "# EOF" for a scraper whose Accept header asks for it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

enum class Format { Prometheus, OpenMetrics };

// OpenMetrics when the Accept header names application/openmetrics-text (as
// Prometheus's own scraper does), else the classic text format.
Format FormatForAccept(const char* accept);
const char* ContentTypeOf(Format format);

// The build and the start of the process, for the build-info and start-time
// gauges; given once at start-up by the program, which knows its version.
void SetBuildInfo(const char* version, const char* revision, std::int64_t start_time_seconds);

// Lines the transcript writer dropped, read at each scrape; until a reader is
// set the family is left out rather than shown as 0.
using DroppedLinesReader = std::uint64_t (*)();
void SetTranscriptDroppedLinesReader(DroppedLinesReader reader);

struct Label {
    const char* Name;
    const char* Value;
};

// Writes families and their samples in one of the formats. A counter's family
// is named without "_total" and its samples with it, as OpenMetrics has it;
// the classic format names both with it.
class ExpositionWriter {
public:
    ExpositionWriter(std::string& out, Format format) : out_(out), format_(format) {}

    enum class Type { Counter, Gauge, Histogram, Info };
    void Family(const char* name, Type type, const char* help);
    // A sample of the family begun last; suffix "" for gauges, "_total" is
    // added for counters, "_bucket", "_sum" and "_count" name a histogram's.
    void Sample(std::initializer_list<Label> labels, std::int64_t value, const char* suffix = "");
    void SampleText(std::initializer_list<Label> labels, const char* value, const char* suffix);
    // A histogram of the family begun last: cumulative buckets with "le",
    // +Inf among them, then _sum in seconds and _count.
    void Histogram(const std::int64_t* bounds_ms, const std::int64_t* buckets, std::size_t count, std::int64_t sum_ms);
    // The end of the exposition: "# EOF" in OpenMetrics, nothing in the classic format.
    void End();

private:
    void WriteEscaped(const char* text, bool quotes);
    void WriteSampleName(const char* suffix);
    void WriteLabels(std::initializer_list<Label> labels, const char* le);

    std::string& out_;
    Format format_;
    std::string family_;
    Type type_ = Type::Gauge;
};

// Every family of the server, from the totals of one moment.
void WriteExposition(const Totals& totals, Format format, std::string& out);

}  // namespace metrics
