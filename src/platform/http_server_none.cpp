// HttpServer in a build without libmicrohttpd: there is none, and the metrics
// endpoint is refused at start.
#include "platform/http_server.h"

namespace platform {

class HttpServer {};

bool HttpServerAvailable() { return false; }

HttpServer* StartHttpServer(Socket listening, const HttpServerOptions&) {
    CloseSocket(listening);
    return nullptr;
}

void StopHttpServer(HttpServer*) {}

}  // namespace platform
