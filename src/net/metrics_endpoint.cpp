// MetricsEndpoint and the answer to its requests.
#include "net/metrics_endpoint.h"

#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/settings.h"
#include "metrics/exposition.h"
#include "net/fatal.h"
#include "net/listener.h"
#include "net/network_list.h"

namespace {

// Scrapers come a few at a time, once every few seconds; anything beyond that
// is turned away at once rather than queued.
constexpr unsigned kConnectionLimit = 32;
// A request is a few hundred bytes sent at once: a client that is slower than
// this holds nothing for long.
constexpr unsigned kTimeoutSeconds = 5;

// The peers allowed, as the server started; empty: every peer that can reach the address.
NetworkList g_allowed;

bool AdmitScraper(void*, const platform::NetAddress& peer) { return g_allowed.Empty() || g_allowed.Contains(peer); }

void Answer(void*, const platform::HttpRequest& request, platform::HttpReply* reply) {
    AnswerMetricsRequest(request, reply);
}

}  // namespace

void AnswerMetricsRequest(const platform::HttpRequest& request, platform::HttpReply* reply) {
    if (std::strcmp(request.Path, "/metrics") != 0) {
        reply->Status = 404;
        reply->Body = "Not found: the metrics are at /metrics.\n";
        return;
    }
    if (std::strcmp(request.Method, "GET") != 0) {
        reply->Status = 405;
        reply->Allow = "GET";
        reply->Body = "Only GET is served here.\n";
        return;
    }
    metrics::Format format = metrics::FormatForAccept(request.Accept);
    reply->Status = 200;
    reply->ContentType = metrics::ContentTypeOf(format);
    reply->Body.reserve(8192);
    metrics::WriteExposition(metrics::Sum(), format, reply->Body);
}

void MetricsEndpoint::Start() {
    if (SettingNumber(SettingId::MetricsPort) == 0) return;
    platform::NetAddress address = ListeningAddress(SettingId::MetricsAddress, SettingId::MetricsPort);
    NetworkListError error;
    if (!g_allowed.Parse(SettingText(SettingId::MetricsAllowedNetworks), &error)) {
        char line[limits::kConsoleLineSize];
        std::snprintf(line, sizeof line, "metrics_allowed_networks: %s.", error.Message);
        FatalStartupLine(line);
    }
    platform::Socket listening = ListenOrEnd(address, " (metrics)");
    platform::HttpServerOptions options;
    options.ConnectionLimit = kConnectionLimit;
    options.TimeoutSeconds = kTimeoutSeconds;
    options.Handle = Answer;
    options.Admit = AdmitScraper;
    server_ = platform::StartHttpServer(listening, options);
    if (server_ == nullptr) FatalStartupLine("The metrics endpoint could not be started.");
}

void MetricsEndpoint::Stop() {
    platform::StopHttpServer(server_);
    server_ = nullptr;
}
