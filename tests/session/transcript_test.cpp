// The transcript: text form byte for byte, whole lines per write, only what was
// sent, the size bound with one older generation, and a private file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "session/transcript.h"

#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The transcript is pop3_report.txt in the working directory, as in the server.
class TranscriptTest : public testing::Test {
protected:
    void SetUp() override { TranscriptFile::Instance().Begin(1LL << 30); }
    static std::string Read(const char* name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes as the session does: room is made by writing out what was sent.
    static void Record(SessionTranscript& transcript, const std::string& text) {
        if (!transcript.HasRoomFor(text.size())) {
            transcript.MarkSent();
            transcript.WriteOut();
        }
        transcript.Write(text.data(), text.size());
    }

    ScratchFolder scratch_{"transcript_test", true};
    const fs::path& root_ = scratch_.Path();
};

TEST_F(TranscriptTest, TextFormByteForByte) {
    {
        SessionTranscript transcript;
        Record(transcript, "a\nb");
        Record(transcript, "\x1A\r\n");  // Ctrl-Z is data; a CR before LF stays and gets another
        transcript.MarkSent();
    }
    EXPECT_EQ(Read("pop3_report.txt"), "a\r\nb\x1A\r\r\n");
#if !defined(_WIN32)
    struct stat status;
    ASSERT_EQ(stat("pop3_report.txt", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
}

// Pieces of every length cross the buffer's end at every offset: the file holds
// exactly the text form, and nothing set aside past the end shows in its length.
TEST_F(TranscriptTest, LongRunsKeepTheTextFormAndTheLength) {
    std::string expected;
    {
        SessionTranscript transcript;
        std::string piece;
        for (int round = 0; expected.size() < (1 << 20) + 1000; ++round) {
            piece.assign(static_cast<std::size_t>(round % 300), static_cast<char>('a' + round % 26));
            if (round % 3 == 0) piece += "\r\n";
            if (round % 7 == 0) piece = "\n\n" + piece;
            Record(transcript, piece);
            for (char c : piece) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        transcript.MarkSent();
    }
    EXPECT_EQ(fs::file_size("pop3_report.txt"), expected.size());
    EXPECT_TRUE(Read("pop3_report.txt") == expected);
}

TEST_F(TranscriptTest, WritesWholeLinesAndNothingThatWasNotSent) {
    SessionTranscript transcript;
    Record(transcript, "S: RETR 1\n");
    Record(transcript, "R: +OK 5 octets\n");
    Record(transcript, "R: part of a line");
    transcript.MarkSent();
    transcript.WriteOut();
    EXPECT_EQ(Read("pop3_report.txt"), "S: RETR 1\r\nR: +OK 5 octets\r\n");  // the growing line waits
    Record(transcript, " and its end\n");
    Record(transcript, "R: never sent\n");
    transcript.DropUnsent();
    transcript.Finish();
    EXPECT_EQ(Read("pop3_report.txt"), "S: RETR 1\r\nR: +OK 5 octets\r\nR: part of a line");
    EXPECT_FALSE(transcript.HasUnwritten());
}

TEST_F(TranscriptTest, ABoundPassedBeginsANewFileAndKeepsOneOlder) {
    TranscriptFile::Instance().Begin(100);
    std::string line(40, 'x');
    line += "\n";
    for (int i = 0; i < 7; ++i) {
        SessionTranscript transcript;
        Record(transcript, line);
        transcript.MarkSent();
    }
    EXPECT_LE(fs::file_size("pop3_report.txt"), 100u);
    EXPECT_GT(fs::file_size("pop3_report.txt"), 0u);
    EXPECT_LE(fs::file_size("pop3_report.old.txt"), 100u);
    EXPECT_GT(fs::file_size("pop3_report.old.txt"), 0u);
}

}  // namespace
