// The command processor without a socket: {state, received line} -> reply, for
// every command in the states where it counts and where it does not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/settings.h"
#include "session/pop3_session.h"

// Drives one session's command processor line by line; a multi-line reply is
// collected whole.
class CommandProcessorProbe {
public:
    // The session gets no real socket; Answer takes the replies straight from its line buffer.
    explicit CommandProcessorProbe(const ServerConfig& config) : session_(platform::kInvalidSocket, config) {}

    // Puts the line where a received one would lie and runs the processor, which leaves its reply
    // in the same buffer. The copy is not bounded, so a line must fit LineBuffer.
    std::string Answer(const std::string& line) {
        std::memcpy(session_.LineBuffer, line.data(), line.size());
        session_.LineLength = line.size();
        std::string reply;
        // The first step handles the command, later ones fetch the rest of a listing or message.
        // Each step's output is appended at once because the next step reuses the buffer.
        do {
            session_.ProcessStep();
            reply.append(session_.LineBuffer, session_.LineLength);
        } while (session_.Transfer == TransferStep::Listing || session_.Transfer == TransferStep::Retrieving);
        return reply;
    }

private:
    Pop3Session session_;
};

#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class CommandProcessorTest : public testing::Test {
protected:
    // Builds a maildrop for alice with two messages of 19 bytes each, the source of the 38 octets
    // in the expected replies.
    void SetUp() override {
        std::snprintf(config_.MainPath, sizeof config_.MainPath, "%s", root_.c_str());
        fs::create_directory(root_ / "alice");
        Write("alice/password.inf", "secret\n");
        Write("alice/1.eml", "Subject: one\n\nbody\n");
        // The line starting with a dot is there for RETR, which must send it as "..dot".
        Write("alice/2.eml", "Subject: two\n\n.dot\n");
        char why[kSettingErrorSize];
        // Without this the wrong passwords below could hold the tests up. The setting belongs to
        // the process, not to the fixture.
        ProcessSettings().Set("auth_failure_delay_ms", "0", SettingSource::Console, why);
    }
    // Binary mode keeps "\n" as one byte on Windows too; otherwise the sizes would differ from 19.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

    // Must be declared before root_, which is bound to its path: members are initialised in order
    // of declaration.
    ScratchFolder scratch_{"command_processor_test", true};
    const fs::path& root_ = scratch_.Path();
    ServerConfig config_;
};

struct Case {
    const char* line;
    const char* reply;
};

// One probe serves all rows, so each row starts in the state the previous one left, and their
// order matters. Standard output is captured to keep the session's own printing out of the test
// log.
void Expect(CommandProcessorProbe& probe, const Case* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        testing::internal::CaptureStdout();
        std::string reply = probe.Answer(cases[i].line);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply, cases[i].reply) << "after " << cases[i].line;
    }
}

TEST_F(CommandProcessorTest, AuthorizationState) {
    CommandProcessorProbe probe(config_);
    const Case cases[] = {
        {"STAT\r\n", "-ERR invalid command\r\n"},
        {"RETR 1\r\n", "-ERR invalid command\r\n"},
        {"user nobody\r\n", "-ERR sorry, no mailbox for nobody exists\r\n"},
        {"USERX alice\r\n", "-ERR invalid command\r\n"},
        {"CAPA\r\n", "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n"},
        {"STLS\r\n", "-ERR invalid command\r\n"},
        {"PASS secret\r\n", "-ERR invalid password\r\n"},
        {"USER nobody\r\n", "-ERR sorry, no mailbox for nobody exists\r\n"},
        {"USER alice\r\n", "+OK User alice exists\r\n"},
        {"PASS wrong\r\n", "-ERR invalid password\r\n"},
        {"PASS secre\r\n", "-ERR invalid password\r\n"},
        {"PASS secret\r\n", "+OK User alice's maildrop has 2 message(s) (38 octets)\r\n"},
    };
    Expect(probe, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CommandProcessorTest, TransactionState) {
    CommandProcessorProbe probe(config_);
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
        {"CAPA\r\n", "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n"},
        {"STLS\r\n", "-ERR invalid command\r\n"},
        {"quit\r\n", "+OK POP3-server signing off (maildrop empty)\r\n"},
    };
    Expect(probe, cases, sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(fs::exists(root_ / "alice" / "1.eml"));  // RSET took the mark back
}

}  // namespace
