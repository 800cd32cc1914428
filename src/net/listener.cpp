// Pop3Listener.
#include "net/listener.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "session/pop3_session.h"
#include "net/fatal.h"

namespace {
// After running out of descriptors or memory, give finishing sessions a moment.
constexpr auto kResourcePause = std::chrono::milliseconds(50);
// Refusals not yet reported are reported this long after the last report at the
// latest, even when no further client comes.
constexpr int kRefusalReportMs = 1000;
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
    TranscriptFile::Instance().SetMaxBytes(SettingNumber(SettingId::TranscriptMaxBytes));
}

void Pop3Listener::AcceptConnections() {
    platform::WriteOut("Waiting for a client's connection...\n\n");
    platform::FlushOut();
    platform::StartConsoleWriter(static_cast<std::size_t>(SettingNumber(SettingId::EchoQueueLines)));
    for (;;) {
        if (RefusedSinceReport > 0 && !platform::WaitForConnection(ListenSocket, kRefusalReportMs)) {
            ReportRefusals();
            continue;
        }
        ClientSocket = platform::Accept(ListenSocket, &ClientAddress);
        if (ClientSocket == platform::kInvalidSocket) {
            int error = platform::LastNetError();
            platform::WriteErrCode("accept() failed with error ", error);
            if (platform::IsResourceAcceptError(error)) std::this_thread::sleep_for(kResourcePause);
            if (platform::IsTransientAcceptError(error)) continue;
            break;
        }
        AddressKey key = KeyOf(ClientAddress);
        if (!ConnectionLimits::Instance().Admit(key, SettingNumber(SettingId::MaxSessions),
                                                SettingNumber(SettingId::MaxSessionsPerAddress))) {
            Refuse(ClientSocket);
            continue;
        }
        ReportRefusals();
        if (ClientAddress.IsIPv4) ReportClient(ClientAddress);
        StartSession(ClientSocket, key);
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

// The text form of the address is its key: one per IPv4 address.
AddressKey Pop3Listener::KeyOf(const platform::PeerAddress& peer) {
    AddressKey key{};
    std::memcpy(key.Bytes, peer.Text, sizeof key.Bytes < sizeof peer.Text ? sizeof key.Bytes : sizeof peer.Text);
    return key;
}

// Over a limit: the client is told so at once and the loop goes on; the console
// hears of refusals at most once a second.
void Pop3Listener::Refuse(platform::Socket client) {
    static constexpr char kTooMany[] = "-ERR [SYS/TEMP] too many connections\r\n";
    platform::SendWithoutWaiting(client, kTooMany, sizeof kTooMany - 1);
    platform::CloseSocket(client);
    ++RefusedSinceReport;
    ReportRefusals();
}

void Pop3Listener::ReportRefusals() {
    if (RefusedSinceReport == 0) return;
    std::int64_t now = platform::Now();
    if (now == LastRefusalReport) return;
    char line[limits::kConsoleLineSize];
    int length = std::snprintf(line, sizeof line, "Refused %" PRId64 " connection(s): too many connections.\n\n",
                               RefusedSinceReport);
    platform::WriteOut(line, static_cast<std::size_t>(length));
    RefusedSinceReport = 0;
    LastRefusalReport = now;
}

// The new thread owns the session from here on; the loop keeps nothing of it.
void Pop3Listener::StartSession(platform::Socket client, const AddressKey& key) {
    auto* session = new (std::nothrow) Pop3Session(client, Config, key);
    int error = platform::OutOfMemoryError();
    if (session != nullptr && session->IsComplete()) {
        session->HoldPlace();
        error = platform::StartDetachedThread(SessionThread, session);
        if (error == 0) return;
    } else {
        // Its place was never taken; the limits must not count it.
        ConnectionLimits::Instance().Release(key);
    }
    char line[24];
    int length = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(error));
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
    delete session;
    // A connection without a thread would hang its client: end it now.
    platform::ShutdownBoth(client);
    platform::CloseSocket(client);
}
