// The LMTP engine as a table of dialogues against a small store on disk: each
// dialogue is fed whole and again one byte at a time, and gives the same replies
// and the same messages either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "session/lmtp/lmtp_protocol.h"

namespace {

namespace fs = std::filesystem;

const std::string kLhlo = "LHLO mta.test\r\n";
const std::string kLhloReply =
    "250-lmtp.test\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE 10000\r\n";
const std::string kGreeting = "220 lmtp.test LMTP server ready\r\n";
const std::string kSenderOk = "250 2.1.0 Sender OK\r\n";
const std::string kRecipientOk = "250 2.1.5 Recipient OK\r\n";
const std::string kNoMailbox = "550 5.1.1 No such mailbox\r\n";
const std::string kGoAhead = "354 Send the message; end it with a line holding only \".\"\r\n";
const std::string kBye = "221 2.0.0 lmtp.test closing connection\r\n";

std::string DeliveredTo(const std::string& mailbox) { return "250 2.0.0 Delivered to " + mailbox + "\r\n"; }

struct Dialogue {
    const char* Name;
    std::string Input;
    std::string Replies;                                   // after the greeting
    std::map<std::string, std::vector<std::string>> Mail;  // mailbox: messages in name order
    bool CutOff = false;                                   // the connection ends after the input
    rlim_t FileSizeLimit = RLIM_INFINITY;
};

const std::string kLongLine(5000, 'L');

std::vector<Dialogue> Dialogues() {
    return {
        {"pipelined transaction with dot-stuffing",
         kLhlo + "MAIL FROM:<s@x.test> SIZE=20 BODY=8BITMIME\r\nRCPT TO:<alice@lmtp.test>\r\nDATA\r\n"
                 "Subject: hi\r\n\r\n..dotted\r\n.\r\nQUIT\r\nNOOP\r\n",
         kLhloReply + kSenderOk + kRecipientOk + kGoAhead + DeliveredTo("alice") + kBye,
         {{"alice", {"Return-Path: <s@x.test>\r\nSubject: hi\r\n\r\n.dotted\r\n"}}}},
        {"several recipients, some refused, one reply each after DATA",
         kLhlo + "MAIL FROM:<>\r\nRCPT TO:<alice@a>\r\nRCPT TO:<nobody@a>\r\nRCPT TO:<bob+list@b>\r\n"
                 "RCPT TO:<linked@a>\r\nRCPT TO:<../alice@a>\r\nRCPT TO:<alice>\r\nDATA\r\nbody\r\n.\r\n",
         kLhloReply + kSenderOk + kRecipientOk + kNoMailbox + kRecipientOk + kNoMailbox + kNoMailbox + kRecipientOk +
             kGoAhead + DeliveredTo("alice") + DeliveredTo("bob") + DeliveredTo("alice"),
         {{"alice", {"Return-Path: <>\r\nbody\r\n", "Return-Path: <>\r\nbody\r\n"}},
          {"bob", {"Return-Path: <>\r\nbody\r\n"}}}},
        {"RSET drops the transaction",
         kLhlo + "MAIL FROM:<a@x>\r\nRCPT TO:<alice@x>\r\nRSET\r\nDATA\r\nMAIL FROM:<b@x>\r\nRCPT TO:<bob@x>\r\n"
                 "DATA\r\nm\r\n.\r\n",
         kLhloReply + kSenderOk + kRecipientOk + "250 2.0.0 OK\r\n" + "503 5.5.1 Send MAIL first\r\n" + kSenderOk +
             kRecipientOk + kGoAhead + DeliveredTo("bob"),
         {{"bob", {"Return-Path: <b@x>\r\nm\r\n"}}}},
        {"bare line feeds, dot lines and an empty message",
         "LHLO x\nMAIL FROM:<s@x>\nRCPT TO:<alice@x>\nDATA\nline\n..\n.x\n.\r\r\n.\nMAIL FROM:<s@x>\n"
         "RCPT TO:<bob@x>\nDATA\n.\n",
         "250-lmtp.test\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE 10000\r\n" +
             kSenderOk + kRecipientOk + kGoAhead + DeliveredTo("alice") + kSenderOk + kRecipientOk + kGoAhead +
             DeliveredTo("bob"),
         {{"alice", {"Return-Path: <s@x>\nline\n.\nx\n\r\r\n"}}, {"bob", {"Return-Path: <s@x>\r\n"}}}},
        {"a 5,000-byte command line is refused whole, a 5,000-byte message line kept",
         kLhlo + "NOOP " + kLongLine + "\r\nNOOP\r\nMAIL FROM:<s@x>\r\nRCPT TO:<alice@x>\r\nDATA\r\n" + kLongLine +
             "\r\n.\r\n",
         kLhloReply + "500 5.5.2 Line too long\r\n" + "250 2.0.0 OK\r\n" + kSenderOk + kRecipientOk + kGoAhead +
             DeliveredTo("alice"),
         {{"alice", {"Return-Path: <s@x>\r\n" + kLongLine + "\r\n"}}}},
        {"over the size: announced, and found while streaming",
         kLhlo +
             "MAIL FROM:<s@x> SIZE=10001\r\nMAIL FROM:<s@x> SIZE=10000\r\nRCPT TO:<alice@x>\r\n"
             "RCPT TO:<bob@x>\r\nDATA\r\n" +
             kLongLine + "\r\n" + kLongLine + "\r\n.\r\n",
         kLhloReply + "552 5.3.4 Message size exceeds the fixed maximum message size\r\n" + kSenderOk + kRecipientOk +
             kRecipientOk + kGoAhead + "552 5.3.4 Message too big for this mailbox\r\n" +
             "552 5.3.4 Message too big for this mailbox\r\n",
         {}},
        {"DATA cut off: nothing delivered",
         kLhlo + "MAIL FROM:<s@x>\r\nRCPT TO:<alice@x>\r\nDATA\r\nhalf a mess",
         kLhloReply + kSenderOk + kRecipientOk + kGoAhead,
         {},
         true},
        {"the store cannot take it: 452 for that recipient",
         kLhlo + "MAIL FROM:<s@x>\r\nRCPT TO:<alice@x>\r\nDATA\r\n" + std::string(600, 'z') + "\r\n.\r\n",
         kLhloReply + kSenderOk + kRecipientOk + kGoAhead + "452 4.3.1 Mailbox cannot take the message now\r\n",
         {},
         false,
         200},
        {"commands out of order and unknown ones",
         "MAIL FROM:<s@x>\r\nHELO x\r\nLHLO\r\nVRFY x\r\n" + kLhlo +
             "RCPT TO:<alice@x>\r\nDATA\r\nMAIL FROM:<a b@x>\r\nMAIL FROM:s@x\r\nMAIL FROM:<s@x> AUTH=x\r\n"
             "MAIL FROM:<s@x>\r\nMAIL FROM:<s@x>\r\nDATA\r\nRCPT TO:<alice@x> NOTIFY=NEVER\r\nDATA x\r\nquit\r\n",
         "503 5.5.1 Send LHLO first\r\n500 5.5.1 This is LMTP: use LHLO\r\n"
         "501 5.5.4 LHLO needs the client's name\r\n500 5.5.2 Command not recognized\r\n" +
             kLhloReply + "503 5.5.1 Send MAIL first\r\n503 5.5.1 Send MAIL first\r\n" +
             "501 5.1.7 Bad sender address\r\n501 5.5.4 Syntax: MAIL FROM:<address>\r\n"
             "555 5.5.4 Unsupported parameter\r\n" +
             kSenderOk + "503 5.5.1 Sender already given\r\n" +
             "503 5.5.1 No valid recipients\r\n555 5.5.4 Unsupported parameter\r\n"
             "501 5.5.4 DATA takes no argument\r\n" +
             kBye,
         {}},
    };
}

class LmtpProtocolTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lmtp_protocol_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::snprintf(settings_.HostName, sizeof settings_.HostName, "lmtp.test");
        std::snprintf(settings_.StoreRoot, sizeof settings_.StoreRoot, "%s", root_.c_str());
        settings_.MaxMessageBytes = 10000;
        signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override { fs::remove_all(root_); }

    void MakeStore() {
        fs::remove_all(root_);
        fs::create_directories(root_ / "alice");
        fs::create_directories(root_ / "bob");
        fs::create_directory_symlink(root_ / "alice", root_ / "linked");
    }

    std::string Run(const Dialogue& dialogue, bool byte_by_byte) {
        rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = dialogue.FileSizeLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
        LmtpProtocol protocol(settings_);
        protocol.Greet();
        std::string output;
        auto take = [&] {
            output += protocol.Output();
            protocol.ClearOutput();
        };
        if (byte_by_byte) {
            for (char c : dialogue.Input) {
                protocol.Receive(&c, 1);
                take();
            }
        } else {
            protocol.Receive(dialogue.Input.data(), dialogue.Input.size());
        }
        if (dialogue.CutOff) protocol.ConnectionLost();
        take();
        setrlimit(RLIMIT_FSIZE, &saved);
        return output;
    }

    std::map<std::string, std::vector<std::string>> StoredMail() {
        std::map<std::string, std::vector<std::string>> mail;
        for (const char* box : {"alice", "bob"}) {
            std::vector<fs::path> names;
            for (const auto& entry : fs::directory_iterator(root_ / box)) names.push_back(entry.path());
            std::sort(names.begin(), names.end());
            for (const fs::path& name : names) {
                std::ifstream in(name, std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // A temporary file shows as itself, so that a left-over one fails the case.
                mail[box].push_back(name.filename().string().rfind("..", 0) == 0 ? "temporary file" : text);
            }
        }
        return mail;
    }

    fs::path root_;
    LmtpSettings settings_;
};

TEST_P(LmtpProtocolTest, DialogueTable) {
    for (const Dialogue& dialogue : Dialogues()) {
        SCOPED_TRACE(dialogue.Name);
        MakeStore();
        EXPECT_EQ(Run(dialogue, GetParam()), kGreeting + dialogue.Replies);
        auto expected = dialogue.Mail;
        EXPECT_EQ(StoredMail(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(WholeAndByteByByte, LmtpProtocolTest, testing::Values(false, true));

TEST_F(LmtpProtocolTest, NotesOneLinePerDeliveredMessage) {
    MakeStore();
    LmtpProtocol protocol(settings_);
    std::string input = kLhlo +
                        "MAIL FROM:<s@x>\r\nRCPT TO:<alice@x>\r\nRCPT TO:<nobody@x>\r\nRCPT TO:<bob@x>\r\n"
                        "DATA\r\nabc\r\n.\r\n";
    protocol.Receive(input.data(), input.size());
    ASSERT_EQ(protocol.Notes().size(), 2u);
    EXPECT_EQ(protocol.Notes()[0].Mailbox, "alice");
    EXPECT_EQ(protocol.Notes()[1].Mailbox, "bob");
    EXPECT_EQ(protocol.Notes()[1].Size, 5 + 20);  // the message and its Return-Path line
    EXPECT_EQ(protocol.Notes()[1].Sender, "s@x");
}

// Sessions side by side into the same mailboxes, so that deliveries wait for
// each other's directory flushes and make their next files meanwhile: every
// message still arrives once, whole, whatever mailbox the one before it went to.
TEST_F(LmtpProtocolTest, ConcurrentSessionsIntoOneMailboxDeliverEveryMessageWhole) {
    MakeStore();
    constexpr int kSessions = 8;
    constexpr int kMessages = 30;
    std::vector<std::string> replies(kSessions);
    std::vector<std::thread> threads;
    for (int session = 0; session < kSessions; ++session) {
        threads.emplace_back([this, session, &replies] {
            LmtpProtocol protocol(settings_);
            protocol.Receive(kLhlo.data(), kLhlo.size());
            protocol.ClearOutput();
            for (int i = 0; i < kMessages; ++i) {
                const char* box = i % 3 == 2 ? "bob" : "alice";
                std::string input = "MAIL FROM:<s@x>\r\nRCPT TO:<" + std::string(box) + "@x>\r\nDATA\r\n" +
                                    std::string(static_cast<std::size_t>(i * 97), 'b') + "s" + std::to_string(session) +
                                    "m" + std::to_string(i) + "\r\n.\r\n";
                protocol.Receive(input.data(), input.size());
                replies[static_cast<std::size_t>(session)] += protocol.Output();
                protocol.ClearOutput();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::multiset<std::string> expected[2];
    for (int session = 0; session < kSessions; ++session) {
        std::string want;
        for (int i = 0; i < kMessages; ++i) {
            bool to_bob = i % 3 == 2;
            want += kSenderOk + kRecipientOk + kGoAhead + DeliveredTo(to_bob ? "bob" : "alice");
            expected[to_bob].insert("Return-Path: <s@x>\r\n" + std::string(static_cast<std::size_t>(i * 97), 'b') +
                                    "s" + std::to_string(session) + "m" + std::to_string(i) + "\r\n");
        }
        EXPECT_EQ(replies[static_cast<std::size_t>(session)], want);
    }
    auto mail = StoredMail();
    EXPECT_EQ(std::multiset<std::string>(mail["alice"].begin(), mail["alice"].end()), expected[0]);
    EXPECT_EQ(std::multiset<std::string>(mail["bob"].begin(), mail["bob"].end()), expected[1]);
}

}  // namespace
