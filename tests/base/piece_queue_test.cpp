// The queue between the sessions and the transcript's writer: pieces whole and
// in order, drops counted in lines, the ring's end never splitting a piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/piece_queue.h"

namespace {

std::string TakeAll(PieceQueue& queue, std::uint64_t* dropped = nullptr) {
    PieceQueue::Span span = queue.Take();
    std::string text(span.Data, span.Size);
    if (dropped != nullptr) *dropped = span.DroppedLines;
    queue.Release(span);
    return text;
}

TEST(PieceQueue, DropsWholePiecesAndCountsTheirLines) {
    PieceQueue queue(16, 1, 0);
    EXPECT_FALSE(queue.Push("-\n", 2));  // none before the ring is there
    ASSERT_TRUE(queue.Reserve());
    EXPECT_TRUE(queue.Push("a\nb\n", 4));
    EXPECT_FALSE(queue.Push("0123456789ab\n", 13));  // would pass the bound by one
    EXPECT_TRUE(queue.Push("x\ny", 3));
    EXPECT_FALSE(queue.Push("p\nq\nrrrrrr", 10));  // an unfinished line counts as well
    std::uint64_t dropped = 0;
    EXPECT_EQ(TakeAll(queue, &dropped), "a\nb\nx\ny");
    EXPECT_EQ(dropped, 5u);
    EXPECT_EQ(queue.DroppedLines(), 5u);
    // Written out, the space is there again; the count was taken once.
    EXPECT_TRUE(queue.Push("0123456789abcde\n", 16));
    EXPECT_EQ(TakeAll(queue, &dropped), "0123456789abcde\n");
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(queue.WaitUntilWritten(0));
}

// While the writer still writes the first piece, a later one that does not fit
// before the ring's end goes whole to its start, after the one in between.
TEST(PieceQueue, APieceNeverWrapsAroundTheRingsEnd) {
    PieceQueue queue(10, 1, 0);
    ASSERT_TRUE(queue.Reserve());
    ASSERT_TRUE(queue.Push("111111", 6));
    PieceQueue::Span first = queue.Take();
    ASSERT_TRUE(queue.Push("22", 2));
    EXPECT_FALSE(queue.WaitUntilWritten(0));
    queue.Release(first);
    EXPECT_TRUE(queue.Push("3333", 4));
    EXPECT_FALSE(queue.Push("4444", 4));  // nowhere whole: 2 at the end, 2 before the head
    EXPECT_EQ(TakeAll(queue), "22");
    EXPECT_EQ(TakeAll(queue), "3333");
    EXPECT_EQ(queue.DroppedLines(), 1u);
}

// With the writer one piece behind, the queue is never empty, yet the pieces
// stay within the first four write sizes of the ring instead of running through
// all of it: the pages of the rest are never touched.
TEST(PieceQueue, AReaderThatKeepsUpKeepsThePiecesNearTheRingsStart) {
    PieceQueue queue(1024, 8, 0);
    ASSERT_TRUE(queue.Reserve());
    ASSERT_TRUE(queue.Push("piece 0\n", 8));
    PieceQueue::Span out = queue.Take();
    const char* start = out.Data;
    std::ptrdiff_t furthest = 0;
    for (int i = 1; i < 100; ++i) {
        std::string piece = "piece " + std::to_string(i % 10) + "\n";
        ASSERT_TRUE(queue.Push(piece.data(), piece.size()));
        queue.Release(out);
        out = queue.Take();
        EXPECT_EQ(std::string(out.Data, out.Size), piece);
        furthest = std::max(furthest, out.Data - start);
    }
    queue.Release(out);
    EXPECT_EQ(furthest, 24);
}

// Writers at once into a queue too small for them: every piece (two lines) is
// taken whole or counted, and each writer's pieces come in the order it pushed them.
TEST(PieceQueue, ManyWritersKeepTheirOrderAndLoseNothingUncounted) {
    constexpr int kWriters = 8;
    constexpr int kPieces = 3000;
    PieceQueue queue(4096, 1024, 1);
    ASSERT_TRUE(queue.Reserve());
    std::atomic<bool> done{false};
    std::string taken;
    std::uint64_t dropped_seen = 0;
    std::thread reader([&] {
        while (!done.load() || !queue.WaitUntilWritten(0)) {
            std::uint64_t dropped = 0;
            taken += TakeAll(queue, &dropped);
            dropped_seen += dropped;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&queue, w] {
            for (int n = 0; n < kPieces; ++n) {
                std::string pad(static_cast<std::size_t>((w * 7 + n * 13) % 50), 'p');
                char piece[160];
                int length = std::snprintf(piece, sizeof piece, "%d %d a%s\n%d %d b\n", w, n, pad.c_str(), w, n);
                queue.Push(piece, static_cast<std::size_t>(length));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    done.store(true);
    queue.Wake();
    reader.join();

    std::istringstream lines(taken);
    std::vector<int> last(kWriters, -1);
    std::uint64_t pieces = 0;
    std::string a, b;
    while (std::getline(lines, a) && std::getline(lines, b)) {
        int w, n;
        char kind;
        ASSERT_EQ(std::sscanf(a.c_str(), "%d %d %c", &w, &n, &kind), 3) << a;
        ASSERT_EQ(kind, 'a') << a;
        ASSERT_EQ(a.size(), std::to_string(w).size() + std::to_string(n).size() + 3 + (w * 7 + n * 13) % 50) << a;
        ASSERT_EQ(b, std::to_string(w) + " " + std::to_string(n) + " b") << "a piece split: " << a;
        ASSERT_GT(n, last[static_cast<std::size_t>(w)]) << a;
        last[static_cast<std::size_t>(w)] = n;
        ++pieces;
    }
    EXPECT_EQ(dropped_seen, queue.DroppedLines());
    EXPECT_EQ(pieces + queue.DroppedLines() / 2, static_cast<std::uint64_t>(kWriters * kPieces));
    EXPECT_GT(queue.DroppedLines(), 0u);  // the bound was reached
}

}  // namespace
