// Un-dot-stuffing the bytes after DATA, however they are split.
#include "session/lmtp/dot_unstuffing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Unstuffed {
    std::string Message;
    std::size_t Taken = 0;  // bytes taken from the whole stream
    bool Ended = false;
};

// Feeds each part in turn, as the session would as they arrive, until the end of data.
Unstuffed Feed(const std::vector<std::string>& parts) {
    DotUnstuffing unstuffing;
    unstuffing.Start();
    Unstuffed result;
    for (const std::string& part : parts) {
        std::size_t at = 0;
        while (at < part.size() && !result.Ended) {
            DotUnstuffing::Piece piece = unstuffing.Next(part.data() + at, part.size() - at);
            at += piece.Taken;
            result.Message.append(piece.Bytes == nullptr ? "" : piece.Bytes, piece.Length);
            result.Ended = piece.EndOfData;
        }
        result.Taken += at;
        if (result.Ended) break;
    }
    return result;
}

struct Case {
    const char* Data;
    const char* Message;
    bool Ended;
    std::size_t Taken;  // where the end line ends, or the whole stream
};

const Case kCases[] = {
    {"hello\r\n.\r\n", "hello\r\n", true, 10},
    {".\r\n", "", true, 3},
    {".\n", "", true, 2},
    {"a\n.\n", "a\n", true, 4},
    {"\r\n.\r\n", "\r\n", true, 5},
    {"..dot\r\n.\r\n", ".dot\r\n", true, 10},
    {".x\r\n.\r\n", "x\r\n", true, 7},
    {"a.\r\n.\r\n", "a.\r\n", true, 7},
    {".\rx\r\n.\r\n", "\rx\r\n", true, 8},
    {".\r\r\n.\r\n", "\r\r\n", true, 7},
    {"a\r\n. \r\n.\r\n", "a\r\n \r\n", true, 10},
    {"a\r\n.\r\nMAIL FROM:<>\r\n", "a\r\n", true, 6},
    {"no end\r\n", "no end\r\n", false, 8},
    {"no end\r\n.", "no end\r\n", false, 9},
    {"no end\r\n.\r", "no end\r\n", false, 10},
};

TEST(DotUnstuffingTest, EveryCaseWholeSplitAtEveryPositionAndByteByByte) {
    for (const Case& c : kCases) {
        std::string data = c.Data;
        SCOPED_TRACE(testing::PrintToString(data));
        std::vector<std::vector<std::string>> feeds{{data}};
        for (std::size_t split = 0; split <= data.size(); ++split)
            feeds.push_back({data.substr(0, split), data.substr(split)});
        std::vector<std::string> bytes;
        for (char byte : data) bytes.emplace_back(1, byte);
        feeds.push_back(bytes);
        for (const auto& parts : feeds) {
            Unstuffed got = Feed(parts);
            EXPECT_EQ(got.Message, c.Message);
            EXPECT_EQ(got.Ended, c.Ended);
            EXPECT_EQ(got.Taken, c.Taken);
        }
    }
}

TEST(DotUnstuffingTest, StartBeginsTheNextMessageAfterAnEnd) {
    DotUnstuffing unstuffing;
    std::string data = ".\r\n";
    EXPECT_TRUE(unstuffing.Next(data.data(), data.size()).EndOfData);
    unstuffing.Start();
    std::string next = "..b\n";
    DotUnstuffing::Piece piece = unstuffing.Next(next.data(), next.size());
    EXPECT_EQ(std::string(piece.Bytes, piece.Length), ".b\n");
}

}  // namespace
