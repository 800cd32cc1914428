// Framing of retrieved messages: what the client reads back is the file with CR LF line ends.
#include "session/pop3/message_reader.h"

#include "base/limits.h"
#include "support/no_descriptors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

class MessageReaderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/message_reader_XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    std::vector<std::string> Pieces(const std::string& content, std::int64_t body_lines = -1) {
        std::ofstream(path_, std::ios::binary) << content;
        MessageReader reader;
        reader.Open(path_.c_str(), body_lines);
        std::vector<std::string> pieces;
        bool finished = false;
        while (!finished) {
            char out[limits::kMaxLine + 3];
            std::size_t length = reader.NextPiece(out, &finished);
            pieces.emplace_back(out, length);
        }
        return pieces;
    }

    std::string path_;
};

using PieceList = std::vector<std::string>;
using Opening = MessageReader::Opening;

TEST_F(MessageReaderTest, SendsEachLineWithCrLfAndEndsWithTheMark) {
    EXPECT_EQ(Pieces("Hello\r\nWorld\r\n"), (PieceList{"Hello\r\n", "World\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces("Hello\nWorld"), (PieceList{"Hello\r\n", "World\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces("\n\n"), (PieceList{"\r\n", "\r\n", ".\r\n"}));
}

// Clients such as fdm take a text of no lines for a broken retrieval.
TEST_F(MessageReaderTest, AnEmptyFileIsOneEmptyLine) {
    // The end mark is a piece of its own, so the transcript records it as a line.
    EXPECT_EQ(Pieces(""), (PieceList{"\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces("", 0), (PieceList{"\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces("\n"), (PieceList{"\r\n", ".\r\n"}));
}

TEST_F(MessageReaderTest, StuffsLinesThatBeginWithADot) {
    EXPECT_EQ(Pieces(".\n..x\n.y\r\n"), (PieceList{"..\r\n", "...x\r\n", "..y\r\n", ".\r\n"}));
}

TEST_F(MessageReaderTest, SendsLongLinesInPiecesWithNothingBetween) {
    std::string line(300, 'a');
    line[127] = '.';  // a dot inside the line is never stuffed
    EXPECT_EQ(Pieces(line + "\n"),
              (PieceList{line.substr(0, 127), line.substr(127, 127), line.substr(254) + "\r\n", ".\r\n"}));
    std::string exact(127, 'b');
    EXPECT_EQ(Pieces(exact + "\r\n"), (PieceList{exact + "\r\n", ".\r\n"}));
    // The added dot is not one of the 127 bytes taken from the file.
    EXPECT_EQ(Pieces("." + std::string(127, 'c')), (PieceList{".." + std::string(126, 'c'), "c\r\n", ".\r\n"}));
}

TEST_F(MessageReaderTest, EveryByteIsData) {
    std::string content(
        "a\0b\x1a"
        "c\rd\r\r\n",
        10);
    EXPECT_EQ(Pieces(content), (PieceList{std::string("a\0b\x1a"
                                                      "c\rd\r\r\n",
                                                      10),
                                          ".\r\n"}));
}

// The lines of a file, framed one by one as the rules above say: the reference
// for a text long enough to be read in several blocks.
PieceList FramedLines(const std::vector<std::string>& lines) {
    PieceList pieces;
    for (const std::string& line : lines) {
        if (line.empty()) pieces.push_back("\r\n");
        for (std::size_t at = 0; at < line.size(); at += limits::kMaxLine) {
            std::string piece = (at == 0 && line[0] == '.' ? "." : "") + line.substr(at, limits::kMaxLine);
            if (at + limits::kMaxLine >= line.size()) piece += "\r\n";
            pieces.push_back(piece);
        }
    }
    pieces.push_back(".\r\n");
    return pieces;
}

TEST_F(MessageReaderTest, ALongTextIsFramedLineByLineAcrossItsReadBlocks) {
    const std::vector<std::string> kinds = {"Subject: x",
                                            "",
                                            "plain",
                                            ".",
                                            "..x",
                                            ".y",
                                            std::string(127, 'b'),
                                            std::string(126, 'c'),
                                            std::string(128, 'd'),
                                            "." + std::string(127, 'e'),
                                            std::string(300, 'f'),
                                            "cr\rinside"};
    std::vector<std::string> lines;
    std::string content;
    for (int round = 0; content.size() < 3 * limits::kMessageReadBlock; ++round) {
        for (const std::string& line : kinds) {
            lines.push_back(line);
            content += line + (round % 2 != 0 ? "\r\n" : "\n");
        }
    }
    EXPECT_EQ(Pieces(content), FramedLines(lines));
}

TEST_F(MessageReaderTest, OnlyARegularFileReachedWithoutALinkOpens) {
    std::ofstream(path_, std::ios::binary) << "x\n";
    std::string link = path_ + ".link", fifo = path_ + ".fifo";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MessageReader reader;
    EXPECT_EQ(reader.Open(path_.c_str()), Opening::kOpened);
    EXPECT_EQ(reader.Open("/nonexistent/message"), Opening::kGone);
    EXPECT_EQ(reader.Open(link.c_str()), Opening::kGone);
    EXPECT_EQ(reader.Open(fifo.c_str()), Opening::kGone);  // at once: nobody ever writes to it
    EXPECT_EQ(reader.Open("/tmp"), Opening::kGone);
    std::remove(link.c_str());
    std::remove(fifo.c_str());
}

// Out of descriptors the file is still there: a later try may send it.
TEST_F(MessageReaderTest, AFileThatCannotBeOpenedForWantOfDescriptorsIsThereStill) {
    std::ofstream(path_, std::ios::binary) << "x\n";
    MessageReader reader;
    {
        NoFreeDescriptors none;
        EXPECT_EQ(reader.Open(path_.c_str()), Opening::kNotNow);
    }
    EXPECT_EQ(reader.Open(path_.c_str()), Opening::kOpened);
}

TEST_F(MessageReaderTest, AFileThatShrankAfterOpeningGivesWhatIsLeft) {
    std::ofstream(path_, std::ios::binary) << "one\n" << std::string(100000, 'x') << "\n";
    MessageReader reader;
    ASSERT_EQ(reader.Open(path_.c_str()), Opening::kOpened);
    ASSERT_EQ(truncate(path_.c_str(), 2), 0);
    PieceList pieces;
    bool finished = false;
    while (!finished && pieces.size() < 10) {
        char out[limits::kMaxLine + 3];
        pieces.emplace_back(out, reader.NextPiece(out, &finished));
    }
    EXPECT_EQ(pieces, (PieceList{"on\r\n", ".\r\n"}));
}

TEST_F(MessageReaderTest, TopSendsHeadersTheEmptyLineAndNBodyLines) {
    std::string message = "From: a\r\nSubject: b\r\n\r\none\r\n.two\r\n\r\nfour\r\n";
    EXPECT_EQ(Pieces(message, 0), (PieceList{"From: a\r\n", "Subject: b\r\n", "\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces(message, 2),
              (PieceList{"From: a\r\n", "Subject: b\r\n", "\r\n", "one\r\n", "..two\r\n", ".\r\n"}));
    EXPECT_EQ(Pieces(message, 99).size(), 8u);  // the whole message and the mark
    EXPECT_EQ(Pieces("From: a\nSubject: b", 0), (PieceList{"From: a\r\n", "Subject: b\r\n", ".\r\n"}));
}

}  // namespace
