// Pop3Listener.
#include "net/listener.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "session/pop3_session.h"
#include "net/fatal.h"

namespace {
// After running out of descriptors or memory, give finishing sessions a moment.
constexpr auto kResourcePause = std::chrono::milliseconds(50);
}

Pop3Listener::Pop3Listener(const ServerConfig& config) {
    if (int result = platform::NetStartup(); result != 0) FatalStartupError("WSAStartup failed with error ", result);
    ListenSocket = platform::CreateTcpSocket();
    if (ListenSocket == platform::kInvalidSocket)
        FatalStartupError("socket() failed with error ", platform::LastNetError());
    BindAddress = platform::ParseIPv4(config.IpAddress);
    // An address nobody can reach is refused first; then a port that would wrap.
    if (BindAddress != platform::kUnreachableIPv4 && (config.Port < 1 || config.Port > 65535)) {
        char line[64];
        std::snprintf(line, sizeof line, "port %d is out of range 1-65535.", static_cast<int>(config.Port));
        FatalStartupLine(line);
    }
    auto port = static_cast<std::uint16_t>(config.Port);
    if (!platform::BindIPv4(ListenSocket, BindAddress, port))
        FatalStartupError("bind() failed with error ", platform::LastNetError());
    if (!platform::Listen(ListenSocket, limits::kListenBacklog))
        FatalStartupError("listen() failed with error ", platform::LastNetError());
    Config = config;
}

void Pop3Listener::AcceptConnections() {
    platform::WriteOut("Waiting for a client's connection...\n\n");
    platform::FlushOut();
    for (;;) {
        ClientSocket = platform::Accept(ListenSocket, &ClientAddress);
        if (ClientSocket == platform::kInvalidSocket) {
            int error = platform::LastNetError();
            platform::WriteErrCode("accept() failed with error ", error);
            if (platform::IsResourceAcceptError(error)) std::this_thread::sleep_for(kResourcePause);
            if (platform::IsTransientAcceptError(error)) continue;
            break;
        }
        if (ClientAddress.IsIPv4) ReportClient(ClientAddress);
        StartSession(ClientSocket);
    }
    if (!platform::CloseSocket(ListenSocket))
        platform::WriteErrCode("closesocket() failed with error ", platform::LastNetError());
    platform::NetCleanup();
}

void Pop3Listener::ReportClient(const platform::PeerAddress& peer) {
    AcceptTime = platform::Now();
    char when[32];
    platform::FormatCtime(AcceptTime, when);
    char lines[limits::kConsoleLineSize];
    int length = std::snprintf(lines, sizeof lines, "Accepted connection on: %sfrom IP address: %s port: %u\n\n",
                               when, peer.Text, static_cast<unsigned>(peer.Port));
    platform::WriteOut(lines, static_cast<std::size_t>(length));
    platform::FlushOut();
}

// The new thread owns the session from here on; the loop keeps nothing of it.
void Pop3Listener::StartSession(platform::Socket client) {
    auto* session = new Pop3Session(client, Config);
    int error = platform::StartDetachedThread(SessionThread, session);
    if (error == 0) return;
    char line[24];
    int length = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(error));
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
    delete session;
    // A connection without a thread would hang its client: end it now.
    platform::ShutdownBoth(client);
    platform::CloseSocket(client);
}
