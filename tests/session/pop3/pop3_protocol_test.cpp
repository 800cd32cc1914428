// The POP3 engine alone: {state, received line} -> reply and what comes next,
// for every command in the states where it counts and where it does not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "session/pop3/pop3_protocol.h"
#include "support/mailbox_store.h"

namespace {

namespace fs = std::filesystem;

class Pop3ProtocolTest : public testing::Test {
protected:
    void SetUp() override {
        Write("alice/password.inf", "secret\n");
        Write("alice/1.eml", "Subject: one\n\nbody\n");
        Write("alice/2.eml", "Subject: two\n\n.dot\n");
        Use("auth_failure_delay_ms", "0");
    }
    // Every setting a test changed goes back to what it was before the test.
    void TearDown() override { ProcessSettings() = saved_; }
    void Write(const std::string& name, const std::string& text) { store_.Write(name, text); }
    static void Use(const char* name, const char* value) {
        char why[kSettingErrorSize];
        ASSERT_TRUE(ProcessSettings().Set(name, value, SettingSource::Console, why)) << why;
    }

    const Settings saved_ = ProcessSettings();

    MailboxStore store_{"pop3_protocol_test", true};
    const fs::path& root_ = store_.Root();
    ServerConfig& config_ = store_.Config;
};

// Feeds the engine line by line; a multi-line reply is collected whole.
class Dialogue {
public:
    explicit Dialogue(const ServerConfig& config) : protocol_(config) {}

    std::string Answer(const std::string& line) {
        testing::internal::CaptureStdout();
        last_ = protocol_.Answer(line.data(), line.size(), link_);
        std::string reply(protocol_.Reply(), protocol_.ReplyLength());
        while (last_ == Pop3Next::Continue) {
            last_ = protocol_.Continue();
            reply.append(protocol_.Reply(), protocol_.ReplyLength());
        }
        testing::internal::GetCapturedStdout();
        return reply;
    }
    Pop3Next Last() const { return last_; }
    Pop3Protocol& Protocol() { return protocol_; }
    Pop3Link& Link() { return link_; }

private:
    Pop3Protocol protocol_;
    Pop3Link link_;
    Pop3Next last_ = Pop3Next::Receive;
};

struct Case {
    const char* line;
    const char* reply;
};

void Expect(Dialogue& dialogue, const Case* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(dialogue.Answer(cases[i].line), cases[i].reply) << "after " << cases[i].line;
    }
}

TEST_F(Pop3ProtocolTest, AuthorizationState) {
    Dialogue dialogue(config_);
    const Case cases[] = {
        {"STAT\r\n", "-ERR invalid command\r\n"},
        {"RETR 1\r\n", "-ERR invalid command\r\n"},
        {"user nobody\r\n", "-ERR sorry, no mailbox for nobody exists\r\n"},
        {"USERX alice\r\n", "-ERR invalid command\r\n"},
        {"CAPA\r\n", "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"},
        {"STLS\r\n", "-ERR invalid command\r\n"},
        {"PASS secret\r\n", "-ERR invalid password\r\n"},
        {"USER nobody\r\n", "-ERR sorry, no mailbox for nobody exists\r\n"},
        {"USER alice\r\n", "+OK User alice exists\r\n"},
        {"PASS wrong\r\n", "-ERR invalid password\r\n"},
        {"PASS secre\r\n", "-ERR invalid password\r\n"},
        {"PASS secret\r\n", "+OK User alice's maildrop has 2 message(s) (38 octets)\r\n"},
    };
    Expect(dialogue, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Pop3ProtocolTest, TransactionState) {
    Dialogue dialogue(config_);
    const Case cases[] = {
        {"USER alice\r\n", "+OK User alice exists\r\n"},
        {"PASS secret\r\n", "+OK User alice's maildrop has 2 message(s) (38 octets)\r\n"},
        {"USER alice\r\n", "-ERR invalid command\r\n"},
        {"stat\r\n", "+OK 2 38\r\n"},
        {"StatUS\r\n", "+OK 2 38\r\n"},
        {"List\r\n", "+OK 2 message(s) (38 octets)\r\n1 19\r\n2 19\r\n.\r\n"},
        {"LIST 02\r\n", "+OK 02 19\r\n"},
        {"LIST 3\r\n", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"UIDL\r\n", "+OK unique-id listing follows\r\n1 1.eml\r\n2 2.eml\r\n.\r\n"},
        {"uidl 02\r\n", "+OK 2 2.eml\r\n"},
        {"LAST\r\n", "+OK 0\r\n"},
        {"TOP 2 0\r\n", "+OK top of message follows\r\nSubject: two\r\n\r\n.\r\n"},
        {"TOP 2\r\n", "-ERR invalid number of lines\r\n"},
        {"TOP 9 1\r\n", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"rEtR 2\r\n", "+OK 19 octets\r\nSubject: two\r\n\r\n..dot\r\n.\r\n"},
        {"LAST\r\n", "+OK 2\r\n"},
        {"DELE 1\r\n", "+OK message 1 deleted\r\n"},
        {"RSET\r\n", "+OK\r\n"},
        {"LAST\r\n", "+OK 0\r\n"},
        {"NOOP\r\n", "+OK\r\n"},
        {"CAPA\r\n", "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"},
        {"STLS\r\n", "-ERR invalid command\r\n"},
        {"quit\r\n", "+OK POP3-server signing off (maildrop empty)\r\n"},
    };
    Expect(dialogue, cases, sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(fs::exists(root_ / "alice" / "1.eml"));  // RSET took the mark back
    EXPECT_EQ(dialogue.Last(), Pop3Next::Quit);
    EXPECT_FALSE(dialogue.Protocol().HoldsMailbox());  // freed before the reply goes out
}

TEST_F(Pop3ProtocolTest, RepliesSayWhatComesNext) {
    Dialogue dialogue(config_);
    dialogue.Answer("NOOP\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Receive);
    dialogue.Answer("USER alice\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Receive);
    dialogue.Answer("PASS secret\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Receive);
    EXPECT_TRUE(dialogue.Protocol().HoldsMailbox());
    Pop3Next first = dialogue.Protocol().Answer("RETR 1\r\n", 8, dialogue.Link());
    EXPECT_EQ(first, Pop3Next::Continue);
    EXPECT_TRUE(dialogue.Protocol().MultiLineReplyRunning());
}

TEST_F(Pop3ProtocolTest, QuitBeforeLoginEndsTheSession) {
    Dialogue dialogue(config_);
    EXPECT_EQ(dialogue.Answer("QUIT\r\n"), "+OK terminating connection\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Quit);
}

// The last failed login allowed closes the connection after its reply, with the delay it asks for.
TEST_F(Pop3ProtocolTest, TooManyFailedLoginsClose) {
    Use("max_auth_failures", "2");
    Use("auth_failure_delay_ms", "50");
    Dialogue dialogue(config_);
    dialogue.Answer("USER alice\r\n");
    dialogue.Answer("PASS wrong\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Receive);
    EXPECT_GT(dialogue.Protocol().TakeReplyDelayMs(), 0);
    EXPECT_EQ(dialogue.Protocol().TakeReplyDelayMs(), 0);  // taken once
    dialogue.Answer("PASS wrong\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Close);
}

constexpr const char* kLoggedIn = "+OK User alice's maildrop has 2 message(s) (38 octets)\r\n";
constexpr const char* kNotBase64 = "-ERR the response is not valid base64\r\n";
constexpr const char* kMalformedPlain = "-ERR malformed PLAIN response\r\n";
constexpr const char* kCancelled = "-ERR authentication cancelled\r\n";
constexpr const char* kTooLong = "-ERR the line is too long\r\n";

// Every way AUTH is refused, in one session: none of them logs in, and the
// dialogue goes on with commands after each. A piece of an over-long line (no
// line feed) gets no reply; its end gets the refusal.
TEST_F(Pop3ProtocolTest, AuthRefusals) {
    Use("max_auth_failures", "10");
    Dialogue dialogue(config_);
    const std::string long_command = "AUTH PLAIN " + std::string(127 - 11, 'A');
    const std::string long_piece(127, 'A');
    const Case cases[] = {
        {"AUTH\r\n", "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"},
        {"AUTH CRAM-MD5\r\n", "-ERR unknown authentication mechanism\r\n"},
        {"AUTH PLAINX AGFsaWNlAHNlY3JldA==\r\n", "-ERR unknown authentication mechanism\r\n"},
        {"AUTHX\r\n", "-ERR invalid command\r\n"},
        {"AUTH PLAIN\r\n", "+ \r\n"},
        {"*\r\n", kCancelled},
        {"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
        {"YWxpY2U=\r\n", "+ UGFzc3dvcmQ6\r\n"},
        {"*\r\n", kCancelled},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA\r\n", kNotBase64},
        {"AUTH PLAIN\r\n", "+ \r\n"},
        {"AGFsaWNl AHNlY3JldA==\r\n", kNotBase64},
        {"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
        {"YWxpY2U\r\n", kNotBase64},
        {"AUTH LOGIN YWxpY2U=\r\n", "+ UGFzc3dvcmQ6\r\n"},
        {"c2VjcmV0=\r\n", kNotBase64},
        {"AUTH PLAIN Ym9iAGFsaWNlAHNlY3JldA==\r\n", "-ERR not authorized to log in as another user\r\n"},
        {"AUTH PLAIN AGFsaWNlAHdyb25n\r\n", "-ERR invalid password\r\n"},
        {"AUTH PLAIN AG5vYm9keQBzZWNyZXQ=\r\n", "-ERR invalid password\r\n"},
        {"AUTH PLAIN AGFsaWNl\r\n", kMalformedPlain},              // no password
        {"AUTH PLAIN AABzZWNyZXQ=\r\n", kMalformedPlain},          // no user
        {"AUTH PLAIN AGFsaWNlAHNlYwByZXQ=\r\n", kMalformedPlain},  // a third NUL
        {"AUTH PLAIN =\r\n", kMalformedPlain},                     // the empty initial response
        {long_command.c_str(), ""},
        {"AGFsaWNlAHNlY3JldA==\r\n", kTooLong},
        {"AUTH PLAIN\r\n", "+ \r\n"},
        {long_piece.c_str(), ""},
        {long_piece.c_str(), ""},
        {"==\r\n", kTooLong},
        {"NOOP\r\n", "-ERR invalid command\r\n"},
        {"USER alice\r\n", "+OK User alice exists\r\n"},
        {"AUTH PLAIN\r\n", "+ \r\n"},
        {"*\r\n", kCancelled},
        {"PASS secret\r\n", "-ERR invalid password\r\n"},  // AUTH began afresh
    };
    Expect(dialogue, cases, sizeof cases / sizeof cases[0]);
    EXPECT_FALSE(dialogue.Protocol().HoldsMailbox());
}

// Each way in logs in: the session is then in the transaction state, where AUTH is no command.
TEST_F(Pop3ProtocolTest, AuthLogsIn) {
    const std::vector<std::vector<Case>> logins = {
        {{"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", kLoggedIn}},
        {{"auth plain YWxpY2UAYWxpY2UAc2VjcmV0\r\n", kLoggedIn}},  // authzid the user's own
        {{"AUTH PLAIN\r\n", "+ \r\n"}, {"AGFsaWNlAHNlY3JldA==\r\n", kLoggedIn}},
        {{"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"}, {"YWxpY2U=\r\n", "+ UGFzc3dvcmQ6\r\n"}, {"c2VjcmV0\n", kLoggedIn}},
        {{"AUTH LOGIN YWxpY2U=\r\n", "+ UGFzc3dvcmQ6\r\n"}, {"c2VjcmV0\r\n", kLoggedIn}},
    };
    for (const std::vector<Case>& login : logins) {
        Dialogue dialogue(config_);
        for (const Case& step : login) {
            EXPECT_FALSE(dialogue.Protocol().AwaitingSaslResponse() && &step == &login.front());
            EXPECT_EQ(dialogue.Answer(step.line), step.reply) << step.line;
            EXPECT_EQ(dialogue.Protocol().AwaitingSaslResponse(), &step != &login.back()) << step.line;
        }
        EXPECT_TRUE(dialogue.Protocol().HoldsMailbox());
        EXPECT_EQ(std::string(dialogue.Protocol().UserName()), "alice");
        EXPECT_EQ(dialogue.Answer("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"), "-ERR invalid command\r\n");
        EXPECT_EQ(dialogue.Answer("AUTH\r\n"), "-ERR invalid command\r\n");
    }
}

// A refused AUTH is a failed login like a refused PASS: the delay, and the count that closes.
TEST_F(Pop3ProtocolTest, FailedAuthCountsAsFailedLogin) {
    Use("max_auth_failures", "2");
    Use("auth_failure_delay_ms", "50");
    Dialogue dialogue(config_);
    dialogue.Answer("AUTH PLAIN Ym9iAGFsaWNlAHNlY3JldA==\r\n");
    EXPECT_EQ(dialogue.Last(), Pop3Next::Receive);
    EXPECT_GT(dialogue.Protocol().TakeReplyDelayMs(), 0);
    dialogue.Answer("AUTH LOGIN YWxpY2U=\r\n");
    dialogue.Answer("d3Jvbmc=\r\n");
    EXPECT_GT(dialogue.Protocol().TakeReplyDelayMs(), 0);
    EXPECT_EQ(dialogue.Last(), Pop3Next::Close);
}

}  // namespace
