// Cutting received bytes into lines, however the bytes arrive.
#include "session/pop3/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds the stream in chunks of the given size and collects every complete line.
std::vector<std::string> Split(const std::string& stream, std::size_t chunk) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t room;
        char* space = splitter.Space(&room);
        std::size_t count = std::min({room, chunk, stream.size() - at});
        std::memcpy(space, stream.data() + at, count);
        splitter.Added(count);
        at += count;
        while (std::size_t length = splitter.CompleteLineLength())
            lines.emplace_back(splitter.TakeLine(length), length);
    }
    return lines;
}

TEST(LineSplitter, LinesEndAtLineFeedOrAfter127Bytes) {
    std::string long_line = std::string(200, 'a') + "\r\n";
    std::string stream = "USER alice\r\nPASS x\n" + long_line + std::string(127, 'b') + "\n" + "partial";
    std::vector<std::string> expected = {
        "USER alice\r\n", "PASS x\n", long_line.substr(0, 127), long_line.substr(127), std::string(127, 'b'), "\n"};
    for (std::size_t chunk : {1u, 2u, 7u, 127u, 128u, 4096u}) EXPECT_EQ(Split(stream, chunk), expected) << chunk;
}

TEST(LineSplitter, KeepsPipelinedCommandsAcrossAFullBuffer) {
    std::string stream;
    for (int i = 0; i < 2000; ++i) stream += "NOOP\r\n";
    std::vector<std::string> lines = Split(stream, 4096);
    ASSERT_EQ(lines.size(), 2000u);
    for (const std::string& line : lines) EXPECT_EQ(line, "NOOP\r\n");
}

}  // namespace

namespace {

TEST(LineSplitter, TellsWhenASecondCompleteLineFollows) {
    const struct {
        const char* bytes;
        bool two;
    } cases[] = {
        {"", false},
        {"NOOP", false},
        {"NOOP\r\n", false},
        {"NOOP\r\nST", false},
        {"NOOP\r\nSTAT\r\n", true},
        {"\n\n", true},
        {"USER a\r\nPASS b\r\nQUIT\r\n", true},
    };
    for (const auto& c : cases) {
        LineSplitter splitter;
        std::size_t room;
        char* space = splitter.Space(&room);
        std::memcpy(space, c.bytes, std::strlen(c.bytes));
        splitter.Added(std::strlen(c.bytes));
        EXPECT_EQ(splitter.HasTwoCompleteLines(), c.two) << c.bytes;
    }
    // A line of 127 bytes without a line feed is complete; so is one after it.
    LineSplitter splitter;
    std::size_t room;
    std::string two_long(254, 'x');
    std::memcpy(splitter.Space(&room), two_long.data(), two_long.size());
    splitter.Added(two_long.size());
    EXPECT_TRUE(splitter.HasTwoCompleteLines());
}

}  // namespace
