// The metrics endpoint: GET /metrics over HTTP on metrics_address at
// metrics_port, for Prometheus. Bound at start with the other listeners (a
// failed bind ends the start-up as theirs does) and served by one thread of its
// own, so that a scrape never holds a session back.
#pragma once
#include "platform/http_server.h"

// What a request gets: the metrics for GET /metrics, 404 for any other path,
// 405 for any other method on it.
void AnswerMetricsRequest(const platform::HttpRequest& request, platform::HttpReply* reply);

class MetricsEndpoint {
public:
    // Binds and serves when metrics_port is set; every failure ends the process.
    void Start();
    void Stop();

private:
    platform::HttpServer* server_ = nullptr;
};
