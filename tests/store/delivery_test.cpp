// The writer of arriving mail: names that sort in delivery order and never meet,
// nothing replaced, nothing left behind by a failure, and the group commit rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/delivery.h"
#include "store/delivery_name.h"
#include "store/flush_group.h"

#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class DeliveryTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(root_ / "alice"); }

    DeliveryResult Deliver(const std::string& mailbox, const std::string& text, std::int64_t bound = 1000000) {
        MessageDelivery delivery;
        DeliveryResult begun = delivery.Begin(root_.c_str(), mailbox.data(), mailbox.size(), nullptr, 0, bound);
        if (begun != DeliveryResult::Delivered) return begun;
        if (!delivery.Append(text.data(), text.size())) return delivery.Result();
        return delivery.Finish();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "alice")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(root_ / "alice" / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    ScratchFolder scratch_{"delivery_test", false};
    const fs::path& root_ = scratch_.Path();
};

TEST_F(DeliveryTest, NamesSortInDeliveryOrderEvenWithinOneMicrosecond) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Deliver("alice", std::to_string(i)), DeliveryResult::Delivered);
    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Read(names[static_cast<std::size_t>(i)]), std::to_string(i));
}

TEST_F(DeliveryTest, NameFormIsFixedWidthAndTheHostIsCutToFit) {
    char name[64];
    ASSERT_TRUE(FormDeliveryName(name, sizeof name, 63, 42, 7, 3, "host.example"));
    EXPECT_STREQ(name, "0000000000000042.P7Q3.host.example");
    ASSERT_TRUE(FormDeliveryName(name, sizeof name, 26, 42, 7, 3, "host.example"));
    EXPECT_STREQ(name, "0000000000000042.P7Q3.host");
    EXPECT_FALSE(FormDeliveryName(name, sizeof name, 10, 42, 7, 3, "host"));
}

TEST_F(DeliveryTest, RefusedMailboxesAndMessagesLeaveNothingBehind) {
    fs::create_directory_symlink(root_ / "alice", root_ / "linked");
    std::ofstream(root_ / "plainfile") << "x";
    EXPECT_EQ(Deliver("nobody", "m"), DeliveryResult::NoSuchMailbox);
    EXPECT_EQ(Deliver("linked", "m"), DeliveryResult::NoSuchMailbox);
    EXPECT_EQ(Deliver("plainfile", "m"), DeliveryResult::NoSuchMailbox);
    EXPECT_EQ(Deliver("../alice", "m"), DeliveryResult::NoSuchMailbox);
    EXPECT_EQ(Deliver("alice", std::string(101, 'x'), 100), DeliveryResult::TooLarge);
    EXPECT_EQ(Deliver("alice", std::string(100, 'x'), 100), DeliveryResult::Delivered);
    EXPECT_EQ(Names().size(), 1u);  // only the one that fitted; no temporary file
}

TEST_F(DeliveryTest, AnAbandonedDeliveryRemovesItsTemporaryFile) {
    {
        MessageDelivery delivery;
        ASSERT_EQ(delivery.Begin(root_.c_str(), "alice", 5, "s@x", 3, 1000), DeliveryResult::Delivered);
        ASSERT_TRUE(delivery.Append("part", 4));
        // An unnamed file where the system makes one, else a ".." name: never a message.
        for (const std::string& name : Names()) EXPECT_EQ(name.rfind("..", 0), 0u) << name;
    }  // destroyed unfinished
    EXPECT_TRUE(Names().empty());
}

// A spare file made ahead for a mailbox: Begin takes it only in that mailbox,
// and the message written into it is whole under a name of its own.
TEST_F(DeliveryTest, ASpareIsTakenOnlyByADeliveryIntoItsOwnMailbox) {
    fs::create_directory(root_ / "bob");
    SpareFile spare;
    const std::string bob = (root_ / "bob").string();
    if (!spare.File.CreateUnnamed(bob.c_str())) GTEST_SKIP() << "no unnamed files here";
    std::snprintf(spare.Mailbox, sizeof spare.Mailbox, "%s", bob.c_str());

    MessageDelivery elsewhere;
    ASSERT_EQ(elsewhere.Begin(root_.c_str(), "alice", 5, nullptr, 0, 1000, &spare), DeliveryResult::Delivered);
    EXPECT_TRUE(spare.File.IsOpen());  // left for bob
    ASSERT_TRUE(elsewhere.Append("to alice", 8));
    ASSERT_EQ(elsewhere.Finish(), DeliveryResult::Delivered);

    MessageDelivery here;
    ASSERT_EQ(here.Begin(root_.c_str(), "bob", 3, "s@x", 3, 1000, &spare), DeliveryResult::Delivered);
    EXPECT_FALSE(spare.File.IsOpen());  // taken, so never used twice
    ASSERT_TRUE(here.Append("to bob\n", 7));
    ASSERT_EQ(here.Finish(), DeliveryResult::Delivered);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "bob")) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], here.FinalName());
    std::ifstream in(root_ / "bob" / names[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Return-Path: <s@x>\nto bob\n");
    ASSERT_EQ(Names().size(), 1u);
    EXPECT_EQ(Read(Names()[0]), "to alice");
}

// With no flush of the mailbox running there is no wait to fill, so no spare
// is made; one left unused goes without a trace.
TEST_F(DeliveryTest, NoSpareIsMadeWithoutAFlushToWaitForAndAnUnusedOneLeavesNothing) {
    SpareFile spare;
    {
        MessageDelivery delivery;
        ASSERT_EQ(delivery.Begin(root_.c_str(), "alice", 5, nullptr, 0, 1000), DeliveryResult::Delivered);
        ASSERT_TRUE(delivery.Append("m", 1));
        EXPECT_FALSE(delivery.PrepareSpare(&spare));  // before Commit: nothing to wait for
        ASSERT_EQ(delivery.Commit(), DeliveryResult::Delivered);
        EXPECT_FALSE(delivery.PrepareSpare(&spare));
        EXPECT_FALSE(spare.File.IsOpen());
        ASSERT_EQ(delivery.AwaitDurable(), DeliveryResult::Delivered);
    }
    const std::string alice = (root_ / "alice").string();
    if (!spare.File.CreateUnnamed(alice.c_str())) GTEST_SKIP() << "no unnamed files here";
    ASSERT_TRUE(spare.File.WriteAll("never delivered", 15));
    ASSERT_TRUE(spare.File.Close());
    EXPECT_EQ(Names().size(), 1u);
}

TEST_F(DeliveryTest, ReturnPathTakesTheLineEndOfTheFirstLine) {
    MessageDelivery delivery;
    EXPECT_EQ(delivery.Begin(root_.c_str(), "alice", 5, "a b", 3, 1000), DeliveryResult::BadSender);
    ASSERT_EQ(delivery.Begin(root_.c_str(), "alice", 5, "s@x", 3, 1000), DeliveryResult::Delivered);
    ASSERT_TRUE(delivery.Append("Subj", 4));
    ASSERT_TRUE(delivery.Append("ect: x\n\nbody\r\n", 14));
    ASSERT_EQ(delivery.Finish(), DeliveryResult::Delivered);
    EXPECT_EQ(Read(delivery.FinalName()), "Return-Path: <s@x>\nSubject: x\n\nbody\r\n");
    EXPECT_EQ(delivery.StoredBytes(), 18 + 1 + 18);
}

// A fake flush that takes its time and counts the flushes begun and ended.
std::atomic<int> g_begun{0};
std::atomic<int> g_ended{0};
bool SlowFlush(const char*) {
    ++g_begun;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++g_ended;
    return true;
}

TEST(FlushGroupTest, ConcurrentWaitersShareRoundsAndNoneReturnsBeforeAFlushThatBeganAfterIt) {
    FlushGroup group(SlowFlush);
    constexpr int kThreads = 32;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&group, &wrong] {
            // Read before the enrolment: a flush may begin between the two, and
            // that one counts. Flushes of one directory run one after another,
            // so "flush number begun_before + 1 has ended" is what must hold.
            int begun_before = g_begun.load();
            FlushGroup::Ticket ticket;
            group.Enroll(&ticket, "/box");
            if (!group.Await(&ticket)) ++wrong;
            if (g_ended.load() < begun_before + 1) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(group.Flushes(), static_cast<std::uint64_t>(kThreads) / 2);
    EXPECT_EQ(static_cast<std::uint64_t>(g_ended.load()), group.Flushes());
}

// A fake flush that runs until the test lets it end.
std::atomic<bool> g_flush_started{false};
std::atomic<bool> g_flush_may_end{false};
bool HeldFlush(const char*) {
    g_flush_started = true;
    while (!g_flush_may_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TEST(FlushGroupTest, AFlushIsSeenRunningOnlyInItsOwnDirectoryAndOnlyWhileItRuns) {
    FlushGroup group(HeldFlush);
    FlushGroup::Ticket first, second, other;
    EXPECT_FALSE(group.FlushRunning(first));  // not enrolled
    group.Enroll(&first, "/box");
    group.Enroll(&second, "/box");
    group.Enroll(&other, "/other");
    EXPECT_FALSE(group.FlushRunning(second));
    std::thread flusher([&group, &first] { EXPECT_TRUE(group.Await(&first)); });
    while (!g_flush_started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(group.FlushRunning(second));
    EXPECT_FALSE(group.FlushRunning(other));
    g_flush_may_end = true;
    flusher.join();
    EXPECT_FALSE(group.FlushRunning(second));
    EXPECT_TRUE(group.Await(&second));
    EXPECT_TRUE(group.Await(&other));
}

bool FailingFlush(const char* directory) { return std::string(directory) != "/bad"; }

TEST(FlushGroupTest, EachDirectoryGetsItsOwnResult) {
    FlushGroup group(FailingFlush);
    FlushGroup::Ticket good, bad;
    group.Enroll(&good, "/good");
    group.Enroll(&bad, "/bad");
    EXPECT_TRUE(group.Await(&good));
    EXPECT_FALSE(group.Await(&bad));
    EXPECT_EQ(group.Flushes(), 2u);
}

// A fake flush that holds each call until another one is in flight beside it
// (or a second has passed), and notes whether that happened.
std::atomic<int> g_in_flight{0};
std::atomic<bool> g_side_by_side{false};
bool FlushThatWaitsForCompany(const char*) {
    ++g_in_flight;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (g_in_flight.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_in_flight.load() >= 2) g_side_by_side = true;
    --g_in_flight;
    return true;
}

TEST(FlushGroupTest, DifferentDirectoriesAreFlushedSideBySide) {
    FlushGroup group(FlushThatWaitsForCompany);
    FlushGroup::Ticket first, second;
    group.Enroll(&first, "/a");
    group.Enroll(&second, "/b");
    std::thread other([&group, &second] { EXPECT_TRUE(group.Await(&second)); });
    EXPECT_TRUE(group.Await(&first));
    other.join();
    EXPECT_TRUE(g_side_by_side.load());
    EXPECT_EQ(group.Flushes(), 2u);
}

// Deliveries into two directories at once, each stamped (in its directory's
// order) before it enrols: a fake flush notes the last stamp that had been given
// out in its directory when it began, so the highest noted by an ended flush
// says which deliveries are covered.
std::atomic<int> g_stamps[2];
std::atomic<int> g_covered[2];
bool StampingFlush(const char* directory) {
    int which = directory[1] == 'a' ? 0 : 1;
    int seen = g_stamps[which].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int covered = g_covered[which].load();
    while (covered < seen && !g_covered[which].compare_exchange_weak(covered, seen)) {}
    return true;
}

TEST(FlushGroupTest, EveryDeliveryIsCoveredByAFlushOfItsOwnDirectoryThatBeganAfterIt) {
    FlushGroup group(StampingFlush);
    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    std::atomic<int> uncovered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&group, &uncovered, i] {
            const char* directory = i % 2 == 0 ? "/a" : "/b";
            for (int round = 0; round < kRounds; ++round) {
                FlushGroup::Ticket ticket;
                int stamp = ++g_stamps[i % 2];
                group.Enroll(&ticket, directory);
                if (!group.Await(&ticket) || g_covered[i % 2].load() < stamp) ++uncovered;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(uncovered.load(), 0);
    EXPECT_LT(group.Flushes(), static_cast<std::uint64_t>(kThreads * kRounds));
}

}  // namespace
