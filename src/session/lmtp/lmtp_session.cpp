// LmtpSession.
#include "session/lmtp/lmtp_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/settings.h"
#include "platform/console.h"

LmtpSession::LmtpSession(platform::Socket socket, const LmtpSettings& settings)
    : socket_(socket), protocol_(settings), block_(std::make_unique<char[]>(kDataReceiveBlock)), host_name_{},
      idle_limit_ms_(SettingNumber(SettingId::AutologoutSeconds) * 1000) {
    std::memcpy(host_name_, settings.HostName, sizeof host_name_);
    host_name_[sizeof host_name_ - 1] = '\0';
}

void LmtpSession::HoldPlace(const LimitKey& key) { place_.emplace(key); }

LmtpSession::~LmtpSession() { Close(); }

void LmtpSessionThread(void* session) {
    std::unique_ptr<LmtpSession> owned(static_cast<LmtpSession*>(session));
    try {
        owned->Run();
    } catch (const std::bad_alloc&) {
        owned->EndOutOfMemory();
    }
}

// The replies already made go out, then one that says why the connection ends:
// inside a message 452 (its recipients are refused for now), otherwise 451. A
// message not complete is delivered nowhere.
void LmtpSession::EndOutOfMemory() {
    const char* reply = protocol_.InData() ? "452 4.3.1 Out of memory, closing connection\r\n"
                                           : "451 4.3.0 Out of memory, closing connection\r\n";
    if (socket_ != platform::kInvalidSocket && SendOutput()) platform::SendAll(socket_, reply, std::strlen(reply));
    protocol_.ConnectionLost();
    platform::WriteOut("An LMTP connection ran out of memory and was ended.\n");
    platform::FlushOut();
    Close();
}

// A client that sends nothing, or reads nothing, for the autologout time is
// ended as a POP3 client would be: an MTA that hangs must not hold its place.
void LmtpSession::Run() {
    PinnedSettings settings(settings_);
    platform::TuneConnection(socket_);
    platform::SetIdleLimit(socket_, static_cast<int>(idle_limit_ms_));
    platform::SetReceiveWait(socket_, static_cast<int>(idle_limit_ms_));
    protocol_.Greet();
    long got = 0;
    while (SendOutput() && !protocol_.Closed() && ReceiveMore(&got)) {
        protocol_.Receive(block_.get(), static_cast<std::size_t>(got));
        ReportDeliveries();
    }
    Close();
}

// False when the connection ends: closed, failed or silent for too long. A
// message cut off by any of these is delivered nowhere.
bool LmtpSession::ReceiveMore(long* got) {
    *got = platform::Receive(socket_, block_.get(), kDataReceiveBlock);
    if (*got > 0) return true;
    protocol_.ConnectionLost();
    if (*got == platform::kTimedOut) Autologout();
    return false;
}

void LmtpSession::Autologout() {
    char reply[limits::kDomainNameSize + 64];
    int length =
        std::snprintf(reply, sizeof reply, "421 4.4.2 %s idle for too long, closing connection\r\n", host_name_);
    platform::SendWithoutWaiting(socket_, reply, static_cast<std::size_t>(length));
    platform::WriteOut("Autologout: the LMTP client was idle for too long.\n");
    metrics::CountAutologout(metrics::Service::Lmtp);
    platform::FlushOut();
}

bool LmtpSession::SendOutput() {
    const std::string& output = protocol_.Output();
    if (output.empty()) return true;
    bool sent = platform::SendAll(socket_, output.data(), output.size());
    protocol_.ClearOutput();
    return sent;
}

void LmtpSession::ReportDeliveries() {
    for (const LmtpDeliveryNote& note : protocol_.Notes()) {
        std::string line =
            "Delivered " + std::to_string(note.Size) + " octets to " + note.Mailbox + " from <" + note.Sender + ">.\n";
        platform::WriteOut(line.data(), line.size());
    }
    if (!protocol_.Notes().empty()) platform::FlushOut();
    protocol_.Notes().clear();
}

void LmtpSession::Close() {
    if (socket_ == platform::kInvalidSocket) return;
    platform::ShutdownBoth(socket_);
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
}
