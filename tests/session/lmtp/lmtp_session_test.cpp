// An LMTP session over a connected socket pair: pipelined commands answered,
// the message on disk before its reply, one console line for it, and the
// connection closed after QUIT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/socket_pair.h"
#include "session/lmtp/lmtp_session.h"

namespace {

namespace fs = std::filesystem;

std::string ReceiveUntilClosed(platform::Socket s) {
    std::string all;
    char block[4096];
    long got;
    while ((got = platform::Receive(s, block, sizeof block)) > 0) all.append(block, static_cast<std::size_t>(got));
    return all;
}

TEST(LmtpSessionTest, RunsADialogueOverASocketAndReportsTheDelivery) {
    char pattern[] = "/tmp/lmtp_session_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path root = pattern;
    fs::create_directory(root / "alice");
    LmtpSettings settings;
    std::snprintf(settings.HostName, sizeof settings.HostName, "lmtp.test");
    std::snprintf(settings.StoreRoot, sizeof settings.StoreRoot, "%s", root.c_str());

    platform::Socket ends[2];
    ASSERT_TRUE(platform::ConnectedSocketPair(ends));
    testing::internal::CaptureStdout();
    std::thread server(LmtpSessionThread, new LmtpSession(ends[1], settings));
    std::string dialogue = "LHLO mta\r\nMAIL FROM:<s@x>\r\nRCPT TO:<alice@x>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n";
    ASSERT_TRUE(platform::SendAll(ends[0], dialogue.data(), dialogue.size()));
    std::string replies = ReceiveUntilClosed(ends[0]);
    server.join();
    std::string console = testing::internal::GetCapturedStdout();
    platform::CloseSocket(ends[0]);

    EXPECT_EQ(replies.rfind("220 lmtp.test LMTP server ready\r\n250-lmtp.test\r\n", 0), 0u) << replies;
    EXPECT_NE(replies.find("354 "), std::string::npos);
    EXPECT_NE(replies.find("250 2.0.0 Delivered to alice\r\n221 2.0.0 lmtp.test closing connection\r\n"),
              std::string::npos)
        << replies;
    EXPECT_EQ(console, "Delivered 24 octets to alice from <s@x>.\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "alice"), fs::directory_iterator()), 1);
    fs::remove_all(root);
}

}  // namespace
