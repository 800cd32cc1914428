// The transcript: text form byte for byte, whole lines per write, only what was
// sent, the size bound with one older generation, a private file, the older
// generation made at the start, and settings that change while serving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "session/transcript.h"

#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Settings as settings.inf would give them; every value must be taken.
Settings TranscriptSettings(std::initializer_list<std::pair<const char*, const char*>> values) {
    Settings settings;
    char why[kSettingErrorSize];
    for (const auto& [name, value] : values) EXPECT_TRUE(settings.Set(name, value, SettingSource::File, why)) << why;
    return settings;
}

// The transcript is pop3_report.txt in the working directory, as in the server.
class TranscriptTest : public testing::Test {
protected:
    void SetUp() override { TranscriptFile::Instance().StartServing(Settings{}); }
    static void Write(const char* name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
    // One session that sends these lines and ends.
    static void Session(const std::string& text) {
        SessionTranscript transcript;
        Record(transcript, text);
        transcript.MarkSent();
    }
    // Once the writer has written everything queued.
    static std::string Read(const char* name) {
        EXPECT_TRUE(TranscriptFile::Instance().WaitUntilWritten(10000));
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
    std::string written = Read("pop3_report.txt");
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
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
    const std::uintmax_t bound = 65536;
    for (const char* name : {"pop3_report.txt", "s1.log"}) {
        TranscriptFile::Instance().StartServing(
            TranscriptSettings({{"transcript_max_bytes", "65536"}, {"transcript_file", name}}));
        std::string line(1000, 'x');
        line += "\n";
        for (int i = 0; i < 160; ++i) Session(line);
        ASSERT_TRUE(TranscriptFile::Instance().WaitUntilWritten(10000));
        char old_name[80];
        OlderGenerationName(name, old_name, sizeof old_name);
        SCOPED_TRACE(name);
        EXPECT_LE(fs::file_size(name), bound);
        EXPECT_GT(fs::file_size(name), 0u);
        EXPECT_LE(fs::file_size(old_name), bound);
        EXPECT_GT(fs::file_size(old_name), bound / 2);
    }
}

TEST(OlderGenerationName, PutsOldBeforeTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"pop3_report.txt", "pop3_report.old.txt"},
        {"s1.log", "s1.old.log"},
        {"s1", "s1.old"},
        {"a.b.txt", "a.b.old.txt"},  // only the last extension
        {".log", ".log.old"},        // a leading dot begins no extension
        {"x.", "x.old."},
    };
    for (const auto& [name, expected] : cases) {
        char out[80];
        OlderGenerationName(name, out, sizeof out);
        EXPECT_STREQ(out, expected) << name;
    }
}

TEST_F(TranscriptTest, StartMakesAnExistingFileTheOlderGenerationAndBeginsAnEmptyOne) {
    Write("pop3_report.txt", "the run before\r\n");
    Write("pop3_report.old.txt", "the run before that\r\n");
    TranscriptFile::Instance().StartServing(Settings{});
    EXPECT_EQ(Read("pop3_report.old.txt"), "the run before\r\n");
    EXPECT_EQ(Read("pop3_report.txt"), "");
    Session("S: QUIT\n");
    EXPECT_EQ(Read("pop3_report.txt"), "S: QUIT\r\n");
    // An empty transcript is not worth the older generation it would replace.
    TranscriptFile::Instance().StartServing(Settings{});
    TranscriptFile::Instance().StartServing(Settings{});
    EXPECT_EQ(Read("pop3_report.old.txt"), "S: QUIT\r\n");
}

TEST_F(TranscriptTest, ALinkInItsPlaceIsNeitherRenamedNorWrittenThrough) {
    Write("outside", "keep me\n");
    fs::remove("pop3_report.txt");
    ASSERT_EQ(symlink("outside", "pop3_report.txt"), 0);
    TranscriptFile::Instance().StartServing(Settings{});
    Session("S: QUIT\n");
    EXPECT_TRUE(fs::is_symlink("pop3_report.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("pop3_report.old.txt")));
    EXPECT_EQ(Read("outside"), "keep me\n");
}

TEST_F(TranscriptTest, OffRecordsNothingAndTouchesNoFile) {
    Write("pop3_report.txt", "kept\r\n");
    TranscriptFile::Instance().StartServing(TranscriptSettings({{"transcript", "off"}}));
    SessionTranscript transcript;
    EXPECT_TRUE(transcript.HasBuffer());
    Record(transcript, "S: NOOP\n");
    EXPECT_FALSE(transcript.HasUnwritten());
    transcript.Finish();
    EXPECT_EQ(Read("pop3_report.txt"), "kept\r\n");
    EXPECT_FALSE(fs::exists("pop3_report.old.txt"));
}

// A reload neither empties nor renames: the named file is appended to.
TEST_F(TranscriptTest, ChangedSettingsApplyToLaterWrites) {
    TranscriptFile& file = TranscriptFile::Instance();
    Write("other.txt", "already there\r\n");
    Session("S: one\n");
    file.ApplySettings(TranscriptSettings({{"transcript_file", "other.txt"}}));
    Session("S: two\n");
    file.ApplySettings(TranscriptSettings({{"transcript", "off"}}));
    Session("S: three\n");
    file.ApplySettings(Settings{});
    Session("S: four\n");
    EXPECT_EQ(Read("pop3_report.txt"), "S: one\r\nS: four\r\n");
    EXPECT_EQ(Read("other.txt"), "already there\r\nS: two\r\n");
    EXPECT_FALSE(fs::exists("other.old.txt"));
    EXPECT_FALSE(fs::exists("pop3_report.old.txt"));
}

}  // namespace
