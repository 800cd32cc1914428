// LmtpSession.
#include "session/lmtp_session.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/console.h"

LmtpSession::LmtpSession(platform::Socket socket, const LmtpSettings& settings)
    : socket_(socket), protocol_(settings), block_(std::make_unique<char[]>(kReceiveBlock)) {}

LmtpSession::~LmtpSession() { Close(); }

void LmtpSessionThread(void* session) {
    // Ownership passes to this thread: the session, with any place it holds, is destroyed on
    // return.
    std::unique_ptr<LmtpSession> owned(static_cast<LmtpSession*>(session));
    owned->Run();
}

void LmtpSession::Run() {
    platform::TuneConnection(socket_);
    protocol_.Greet();
    while (SendOutput() && !protocol_.Closed()) {
        long got = platform::Receive(socket_, block_.get(), kReceiveBlock);
        if (got <= 0) {
            protocol_.ConnectionLost();  // a message cut off is delivered nowhere
            break;
        }
        protocol_.Receive(block_.get(), static_cast<std::size_t>(got));
        ReportDeliveries();
    }
    Close();
}

// Having nothing to send counts as success, as when a block ends inside a command or a message.
// The output is cleared even after a failed send, which ends the loop in Run().
bool LmtpSession::SendOutput() {
    const std::string& output = protocol_.Output();
    if (output.empty()) return true;
    bool sent = platform::SendAll(socket_, output.data(), output.size());
    protocol_.ClearOutput();
    return sent;
}

void LmtpSession::ReportDeliveries() {
    for (const LmtpDeliveryNote& note : protocol_.Notes()) {
        std::string line = "Delivered " + std::to_string(note.Size) + " octets to " + note.Mailbox + " from <" +
                           note.Sender + ">.\n";
        platform::WriteOut(line.data(), line.size());
    }
    if (!protocol_.Notes().empty()) platform::FlushOut();
    protocol_.Notes().clear();
}

// Run() and the destructor both come here; the invalid handle makes the second call do nothing, so
// a descriptor number reused by another connection is not closed.
void LmtpSession::Close() {
    if (socket_ == platform::kInvalidSocket) return;
    platform::ShutdownBoth(socket_);
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
}
