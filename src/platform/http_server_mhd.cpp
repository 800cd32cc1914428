// HttpServer on libmicrohttpd.
#include <microhttpd.h>

#include <cstring>

#include "platform/http_server.h"
#include "platform/socket_address.h"

namespace platform {

class HttpServer {
public:
    HttpServerOptions Options;
    MHD_Daemon* Daemon = nullptr;
    unsigned Open = 0;  // connections now; only the server's one thread reads and writes it
};

namespace {

// The bound is kept here rather than by the library's own limit, which stops
// accepting when reached: a crowd of idle clients would then fill the backlog,
// and a scraper behind them would wait for all of their timeouts. Here each
// one over the bound is accepted and closed at once.
MHD_Result AdmitPeer(void* context, const sockaddr* address, socklen_t length) {
    auto* server = static_cast<HttpServer*>(context);
    const HttpServerOptions& options = server->Options;
    if (server->Open >= options.ConnectionLimit) return MHD_NO;
    if (options.Admit == nullptr) return MHD_YES;
    sockaddr_storage storage{};
    auto size = static_cast<std::size_t>(length);
    std::memcpy(&storage, address, size < sizeof storage ? size : sizeof storage);
    return options.Admit(options.Context, FromSocketAddress(storage)) ? MHD_YES : MHD_NO;
}

void NoteConnection(void* context, MHD_Connection*, void**, MHD_ConnectionNotificationCode change) {
    auto* server = static_cast<HttpServer*>(context);
    if (change == MHD_CONNECTION_NOTIFY_STARTED) ++server->Open;
    else if (server->Open > 0) --server->Open;
}

// Answered at its first call, the headers read: no request here has a body
// worth reading, and one that comes with a body gets its answer and the end of
// its connection.
MHD_Result Answer(void* server, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, std::size_t*, void**) {
    const HttpServerOptions& options = static_cast<HttpServer*>(server)->Options;
    HttpRequest request{method, url, MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept")};
    HttpReply reply;
    options.Handle(options.Context, request, &reply);
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.Body.size(), reply.Body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.ContentType);
    if (reply.Allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, reply.Allow);
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.Status), response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

bool HttpServerAvailable() { return true; }

HttpServer* StartHttpServer(Socket listening, const HttpServerOptions& options) {
    auto* server = new HttpServer;
    server->Options = options;
    SetBlocking(listening, false);
    server->Daemon =
        MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, AdmitPeer, server, Answer, server, MHD_OPTION_LISTEN_SOCKET,
                         static_cast<MHD_socket>(listening), MHD_OPTION_NOTIFY_CONNECTION, NoteConnection, server,
                         MHD_OPTION_CONNECTION_LIMIT, options.ConnectionLimit * 2, MHD_OPTION_CONNECTION_TIMEOUT,
                         options.TimeoutSeconds, MHD_OPTION_END);
    if (server->Daemon == nullptr) {
        delete server;
        return nullptr;
    }
    return server;
}

void StopHttpServer(HttpServer* server) {
    if (server == nullptr) return;
    MHD_stop_daemon(server->Daemon);
    delete server;
}

}  // namespace platform
