// A small HTTP/1.1 server for one kind of request at a time: a fixed thread
// (libmicrohttpd's internal polling thread) that answers every request with
// what the handler writes, at most a fixed number of connections at once, each
// closed after a time without progress. The caller binds the socket, so that a
// failed bind is reported as every other listener's is.
#pragma once
#include <string>

#include "platform/net.h"

namespace platform {

struct HttpRequest {
    const char* Method;
    const char* Path;    // without the query
    const char* Accept;  // the Accept header; nullptr without one
};

struct HttpReply {
    int Status = 200;
    const char* ContentType = "text/plain; charset=utf-8";
    const char* Allow = nullptr;  // the Allow header of a 405
    std::string Body;
};

struct HttpServerOptions {
    unsigned ConnectionLimit = 64;  // connections beyond it are closed at once
    unsigned TimeoutSeconds = 10;   // a connection idle this long is closed
    // Runs on the server's thread for every request.
    void (*Handle)(void* context, const HttpRequest& request, HttpReply* reply) = nullptr;
    // Whether a peer may connect at all (nullptr: every peer), before it is read.
    bool (*Admit)(void* context, const NetAddress& peer) = nullptr;
    void* Context = nullptr;
};

// Whether this build has the HTTP server library.
bool HttpServerAvailable();

class HttpServer;

// Serves on a bound, listening socket, which it owns from here on; nullptr when
// the server cannot start (no library, no thread).
HttpServer* StartHttpServer(Socket listening, const HttpServerOptions& options);
// Stops the thread and closes the socket and every connection.
void StopHttpServer(HttpServer* server);

}  // namespace platform
