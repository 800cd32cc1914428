// Loading a maildrop from a mailbox directory and removing deleted messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "base/server_config.h"
#include "base/settings.h"
#include "store/mailbox_locks.h"
#include "store/maildrop_selection.h"

#include "support/no_descriptors.h"
#include "support/mailbox_store.h"

namespace {

namespace fs = std::filesystem;

class MaildropTest : public testing::Test {
protected:
    void TearDown() override { SetMaxMessages("10"); }
    static void SetMaxMessages(const char* value) {
        char why[kSettingErrorSize];
        ASSERT_TRUE(ProcessSettings().Set("max_messages", value, SettingSource::Console, why)) << why;
    }

    void AddFile(const std::string& name, std::size_t size) {
        std::ofstream(root_ / "alice" / name, std::ios::binary) << std::string(size, 'm');
    }
    // Returns the row count, or -1 when the listing fails. Standard output is captured only around
    // the load, so console_ holds the text of the latest load and nothing else. The 5 is the
    // length of "alice".
    int Load() {
        testing::internal::CaptureStdout();
        int count = config_.LoadMaildrop("alice", 5);
        console_ = testing::internal::GetCapturedStdout();
        return count;
    }
    // Reads the Messages array directly, so the tests that look at rows past the tenth go through
    // MessageFileName() instead.
    std::string NameOf(int row) const { return fs::path(config_.Messages[row].Path).filename().string(); }

    MailboxStore store_{"maildrop_test"};
    const fs::path& root_ = store_.Root();
    ServerConfig& config_ = store_.Config;
    std::string console_;
};

TEST_F(MaildropTest, SelectsMessagesInByteOrderAndPassesOverTheRest) {
    AddFile("password.inf", 6);
    AddFile("password.bak", 6);
    AddFile("Password2", 3);
    AddFile("..two-dots", 1);
    AddFile(".one-dot", 2);
    AddFile("b", 10);
    AddFile("a", 20);
    fs::create_directory(root_ / "alice" / "plain-dir");
    fs::create_directory(root_ / "alice" / ".hidden-dir");
    EXPECT_EQ(Load(), 4);
    const char* expected[] = {".one-dot", "Password2", "a", "b"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(NameOf(i), expected[i]);
    EXPECT_EQ(config_.Messages[2].Size, 20);
    EXPECT_EQ(config_.TotalOctets, 2 + 3 + 20 + 10);
    EXPECT_EQ(console_, "\n");
}

TEST_F(MaildropTest, KeepsTheFirstTenOfMany) {
    // 37 and 50 share no factor, so the 50 steps give each number from 100 to 149 once, out of
    // order: 100, 137, 124 and so on. The ten smallest are therefore not the first ten created.
    for (int i = 0; i < 50; ++i) AddFile("m" + std::to_string(100 + (i * 37) % 50), 1);
    EXPECT_EQ(Load(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(NameOf(i), "m" + std::to_string(100 + i));
    EXPECT_EQ(config_.TotalOctets, 10);
    EXPECT_EQ(console_, "Maildrop of alice holds 10 of 50 messages; raise max_messages to serve them all.\n\n");
}

// The order in which names are offered decides how often the largest kept name
// is replaced, and so how much the name store has to drop and compact.
struct SelectionCase {
    int capacity;
    int names;
    const char* order;  // "ascending", "descending" or "scrambled"
};

void PrintTo(const SelectionCase& c, std::ostream* out) {
    *out << "keep " << c.capacity << " of " << c.names << " " << c.order;
}

// Runs one selection for each SelectionCase and compares it with a plain sort of all the names,
// cut to the capacity.
class MaildropSelectionTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(MaildropSelectionTest, KeepsTheSmallestNamesInListingOrderAndCountsEveryMessage) {
    const SelectionCase& c = GetParam();
    std::vector<std::string> names;
    for (int i = 0; i < c.names; ++i) {
        // Every order yields each key from 0 to names - 1 once. For the scrambled one this holds
        // because 7919 shares no factor with 3000; key 1 becomes 1919, for example. A new
        // scrambled case needs a count that 7919 does not divide.
        int key = std::strcmp(c.order, "ascending") == 0    ? i
                  : std::strcmp(c.order, "descending") == 0 ? c.names - 1 - i
                                                            : (i * 7919) % c.names;
        // Long names, so that the replaced ones pass the compaction threshold.
        names.push_back(std::to_string(1000000 + key) + std::string(150, 'x'));
    }
    platform::DirectoryScan unopened;  // every name is offered as a known plain file: nothing to look up
    MaildropSelection selection("/m", unopened, c.capacity);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 100 == 0) selection.Offer("password.inf", true);  // passed over, never counted
        if (i % 100 == 1) selection.Offer("..pop3.lock", true);
        selection.Offer(names[i].c_str(), true);
    }
    selection.Sort();
    std::sort(names.begin(), names.end());
    int kept = std::min(c.capacity, c.names);
    // Has to stop the test on a mismatch, since the loop below reads rows up to kept.
    ASSERT_EQ(selection.Count(), kept);
    EXPECT_EQ(selection.MessagesSeen(), c.names);
    for (int i = 0; i < kept; ++i) ASSERT_EQ(selection.Name(i), names[static_cast<std::size_t>(i)]) << i;
}

// Ascending names never replace a kept one, while descending names do so at every offer once the
// selection is full. The last three cases sit around the limit: room to spare, an exact fit, and
// 2999 of 3000, where only the final offer, key 0, pushes out a name.
INSTANTIATE_TEST_SUITE_P(Orders, MaildropSelectionTest,
                         testing::Values(SelectionCase{10, 3000, "scrambled"}, SelectionCase{11, 3000, "descending"},
                                         SelectionCase{1, 2000, "descending"}, SelectionCase{1000, 3000, "descending"},
                                         SelectionCase{1000, 3000, "scrambled"}, SelectionCase{1000, 3000, "ascending"},
                                         SelectionCase{5000, 3000, "scrambled"}, SelectionCase{3000, 3000, "scrambled"},
                                         SelectionCase{2999, 3000, "descending"}));

// Names alike in their head and in the eight bytes after it, names that are the
// head of others, and bytes above 0x7F: the order is still strcmp's.
TEST(MaildropSelectionOrder, SortsAsStrcmpWhateverTheNamesShare) {
    // "1700000000~" must come before the name ending in byte 0xE9: 0x7E is less than 0xE9 when
    // bytes are unsigned, but a signed comparison would turn the two round.
    std::vector<std::string> names = {"1700000000000000.P1Q2.host",
                                      "1700000000000000.P1Q10.host",
                                      "1700000000000000.P1Q1.host",
                                      "17000000000000",
                                      "1700000000000000",
                                      "17000000000000000",
                                      "1700000000000001",
                                      "1700000000\xE9",
                                      "1700000000~",
                                      "17000000001700000000000000.P1Q2.host",
                                      "1700000000000000.P1Q2.hosts",
                                      "1700000000000000.P1Q2.hos",
                                      "1700000000a\xE9",
                                      "1700000000b"};
    // Enough of them that the sort orders by keys.
    for (int i = 0; i < 100; ++i) names.push_back("1700000000000000.P9Q" + std::to_string(i * 37 % 100) + ".host");
    platform::DirectoryScan unopened;
    // The capacity is well above the 114 names offered, so none is dropped and the test is about
    // order alone.
    MaildropSelection selection("/m", unopened, 1000);
    for (const std::string& name : names) selection.Offer(name.c_str(), true);
    selection.Sort();
    std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes, as strcmp does
    ASSERT_EQ(selection.Count(), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(selection.Name(static_cast<int>(i)), names[i]) << i;
}

TEST_F(MaildropTest, RowsPastTheTableServeEveryCommandAndACutIsReported) {
    SetMaxMessages("25");
    // Sizes follow the order of creation, not of names: i = 1 creates m107 with 2 bytes. A size
    // attached to the wrong row therefore shows up against the real file below.
    for (int i = 0; i < 30; ++i) AddFile("m" + std::to_string(100 + (i * 7) % 30), static_cast<std::size_t>(i + 1));
    ASSERT_EQ(Load(), 25);
    EXPECT_EQ(console_, "Maildrop of alice holds 25 of 30 messages; raise max_messages to serve them all.\n\n");
    std::int64_t total = 0;
    char buffer[limits::kPathSize];
    for (int row = 0; row < 25; ++row) {
        std::string name = "m" + std::to_string(100 + row);
        EXPECT_EQ(config_.MessageFileName(row), name);
        EXPECT_EQ(std::string(config_.MessagePath(row, buffer)), (root_ / "alice" / name).string());
        EXPECT_EQ(config_.MessageSize(row), static_cast<std::int64_t>(fs::file_size(root_ / "alice" / name)));
        total += config_.MessageSize(row);
    }
    EXPECT_EQ(config_.TotalOctets, total);

    // Row 3 is m103 and row 24, the last one loaded, is m124, so a mark is tried on both sides of
    // the tenth row.
    config_.MarkDeleted(3);
    config_.MarkDeleted(24);
    ServerConfig copy(config_);  // a copy has rows of its own
    copy.UnmarkAll();
    EXPECT_TRUE(config_.IsMarkedDeleted(24));
    EXPECT_FALSE(copy.IsMarkedDeleted(24));
    EXPECT_EQ(copy.MessageFileName(24), std::string("m124"));
    EXPECT_TRUE(config_.RemoveDeletedMessages());
    EXPECT_FALSE(fs::exists(root_ / "alice" / "m103"));
    EXPECT_FALSE(fs::exists(root_ / "alice" / "m124"));
    // 30 files less the two marked ones. The five that did not fit, m125 to m129, are still there:
    // removal touches loaded rows only.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "alice"), fs::directory_iterator()), 28);
}

// Big enough that the sizes are looked up on several threads at once: every
// row must still get the size of its own file, the last part's rows included.
TEST_F(MaildropTest, EveryRowOfABigMaildropHasTheSizeOfItsOwnFile) {
    // No thread count from 2 to 8 divides 20011 evenly, so with such a count the parts cannot all
    // be equally long.
    constexpr int kFiles = 20011;
    SetMaxMessages("1000000");
    // All names have six digits, so row i is file i and its size must be i % 97. Neighbouring rows
    // differ in size, which exposes a shift by one row.
    for (int i = 0; i < kFiles; ++i) AddFile("m" + std::to_string(100000 + i), static_cast<std::size_t>(i % 97));
    ASSERT_EQ(Load(), kFiles);
    std::int64_t total = 0;
    for (int row = 0; row < kFiles; ++row) {
        // These checks stop at the first wrong row instead of reporting up to 20011 of them.
        ASSERT_EQ(config_.MessageFileName(row), "m" + std::to_string(100000 + row));
        ASSERT_EQ(config_.MessageSize(row), row % 97) << "row " << row;
        total += row % 97;
    }
    EXPECT_EQ(config_.TotalOctets, total);
}

TEST_F(MaildropTest, AMaildropThatFitsSaysNothingAndDropsEarlierRows) {
    SetMaxMessages("12");
    // Twelve files against a limit of 12: an exact fit is not a cut, so no notice is printed.
    for (int i = 0; i < 12; ++i) AddFile("m" + std::to_string(100 + i), 1);
    ASSERT_EQ(Load(), 12);
    EXPECT_EQ(console_, "\n");
    for (int i = 0; i < 10; ++i) fs::remove(root_ / "alice" / ("m" + std::to_string(100 + i)));
    ASSERT_EQ(Load(), 2);  // a second load starts afresh
    EXPECT_EQ(NameOf(0), "m110");
    EXPECT_EQ(config_.TotalOctets, 2);
}

TEST_F(MaildropTest, NoDirectoryIsAMessageWhateverItsAttributes) {
    fs::create_directory(root_ / "alice" / "ro");
    chmod((root_ / "alice" / "ro").c_str(), 0500);
    fs::create_directory(root_ / "alice" / ".hidden-full");
    AddFile(".hidden-full/inner", 4);
    AddFile("m", 3);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(NameOf(0), "m");
    chmod((root_ / "alice" / "ro").c_str(), 0700);
}

TEST_F(MaildropTest, AMissingMailboxGivesTheListingErrorAndAnEmptyTable) {
    fs::remove_all(root_ / "alice");
    // Set beforehand to show that a failed load clears MessageCount but leaves LastAccessed as it
    // was.
    config_.LastAccessed = 3;
    EXPECT_EQ(Load(), -1);
    EXPECT_EQ(console_, "FindFirstFile failed with error: 2\n");
    EXPECT_EQ(config_.MessageCount, 0);
    EXPECT_EQ(config_.LastAccessed, 3);
}

TEST_F(MaildropTest, RemovesMarkedFilesAndReportsThoseThatCannotBe) {
    AddFile("1", 1);
    AddFile("2", 1);
    AddFile("3", 1);
    ASSERT_EQ(Load(), 3);
    config_.Messages[0].Deleted = 1;
    config_.Messages[1].Deleted = 1;
    fs::remove(root_ / "alice" / "1");  // gone by other means
    testing::internal::CaptureStdout();
    std::int64_t removed = 0;
    EXPECT_TRUE(config_.RemoveDeletedMessages(&removed));  // what is gone counts as removed
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not delete sent e-mail\n");
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(fs::exists(root_ / "alice" / "2"));
    EXPECT_TRUE(fs::exists(root_ / "alice" / "3"));
}

TEST_F(MaildropTest, AMarkedEntryThatStaysIsReported) {
    AddFile("a", 1);
    AddFile("m", 1);
    ASSERT_EQ(Load(), 2);
    // Replaced by a directory after the login: it cannot be removed as a file.
    fs::remove(root_ / "alice" / "a");
    fs::create_directory(root_ / "alice" / "a");
    config_.Messages[0].Deleted = 1;
    config_.Messages[1].Deleted = 1;
    testing::internal::CaptureStdout();
    std::int64_t removed = 0;
    EXPECT_FALSE(config_.RemoveDeletedMessages(&removed));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(fs::exists(root_ / "alice" / "m"));  // the others still went
}

TEST_F(MaildropTest, LinksAndSpecialEntriesAreNoMessages) {
    AddFile("a", 2);
    fs::create_directory(root_ / "outside");
    std::ofstream(root_ / "outside" / "file") << "x";
    fs::create_symlink(root_ / "alice" / "a", root_ / "alice" / "b-inside");
    fs::create_symlink(root_ / "outside" / "file", root_ / "alice" / "c-outside");
    fs::create_directory_symlink(root_ / "outside", root_ / "alice" / "d-dir");
    fs::create_symlink(root_ / "alice" / "gone", root_ / "alice" / "e-dangling");
    fs::create_symlink("/dev/zero", root_ / "alice" / "f-zero");
    // Opening a FIFO for reading normally waits for a writer, so a load that opened this entry
    // could hang here.
    ASSERT_EQ(mkfifo((root_ / "alice" / "g-fifo").c_str(), 0600), 0);
    std::ofstream(root_ / "alice" / kMailboxLockFile) << "";
    // Sorts after all the refused entries, showing that they are skipped one by one and do not end
    // the listing.
    AddFile("z", 3);
    ASSERT_EQ(Load(), 2);
    EXPECT_EQ(fs::path(config_.Messages[0].Path).filename(), "a");
    EXPECT_EQ(fs::path(config_.Messages[1].Path).filename(), "z");
}

// A lock belongs to a file identity, and both values count: {1, 2} and {1, 3} are separate. A
// second TryLock() fails even for the caller that already holds it. The registry is shared by the
// process, so the test gives its lock back.
TEST(MailboxLocks, OneHolderAtATime) {
    MailboxLocks& locks = MailboxLocks::Instance();
    platform::FileIdentity one{1, 2}, other{1, 3};
    EXPECT_TRUE(locks.TryLock(one));
    EXPECT_FALSE(locks.TryLock(one));
    EXPECT_TRUE(locks.IsLocked(one));
    EXPECT_FALSE(locks.IsLocked(other));
    locks.Unlock(one);
    locks.Unlock(one);  // not held: ignored
    EXPECT_FALSE(locks.IsLocked(one));
}

TEST_F(MaildropTest, AHoldTakesTheMailboxUnderEveryNameAndItsLockFile) {
    // The link gives the same directory a second name. The lock follows the directory, so alias is
    // found locked while alice is held.
    fs::create_directory_symlink(root_ / "alice", root_ / "alias");
    {
        MailboxHold hold;
        ASSERT_EQ(hold.Take(config_.MainPath, "alice", 5), MailboxHold::kHeld);
        EXPECT_TRUE(hold.Held());
        EXPECT_TRUE(fs::is_regular_file(root_ / "alice" / kMailboxLockFile));
        EXPECT_TRUE(IsMailboxLocked(config_.MainPath, "alias", 5));
        MailboxHold second;
        EXPECT_EQ(second.Take(config_.MainPath, "alias", 5), MailboxHold::kLocked);
        EXPECT_FALSE(second.Held());
    }  // released with the hold
    EXPECT_FALSE(IsMailboxLocked(config_.MainPath, "alice", 5));
    EXPECT_TRUE(fs::exists(root_ / "alice" / kMailboxLockFile));  // never removed
    // The lock file left by the first hold does not count as a lock by itself, so the mailbox can
    // be taken again.
    MailboxHold again;
    EXPECT_EQ(again.Take(config_.MainPath, "alias", 5), MailboxHold::kHeld);
}

TEST_F(MaildropTest, AHoldWithoutItsLockFileIsNoHold) {
    // Opening a directory for writing fails with EISDIR, which is the error 21 expected below.
    fs::create_directory(root_ / "alice" / kMailboxLockFile);  // cannot be opened as the lock file
    MailboxHold hold;
    testing::internal::CaptureStderr();
    EXPECT_EQ(hold.Take(config_.MainPath, "alice", 5), MailboxHold::kFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Locking the mailbox alice in the store failed: error 21\n");
    EXPECT_FALSE(hold.Held());
    // A failed Take() must leave nothing behind; a lock kept here would shut the mailbox with no
    // hold left to release it.
    EXPECT_FALSE(IsMailboxLocked(config_.MainPath, "alice", 5));
}

// Out of descriptors the mailbox is not locked by anyone: the client may come
// back, and the process's own lock is not kept.
TEST_F(MaildropTest, AHoldWithoutADescriptorForItsLockFileIsForNow) {
    MailboxHold hold;
    // Taken before the descriptors are gone: the undefined-behaviour checker's
    // look at the record's dynamic type may need one.
    const char* store = config_.MainPath;
    testing::internal::CaptureStderr();
    {
        NoFreeDescriptors none;
        EXPECT_EQ(hold.Take(store, "alice", 5), MailboxHold::kNotNow);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Locking the mailbox alice in the store failed: error 24\n");
    EXPECT_FALSE(IsMailboxLocked(config_.MainPath, "alice", 5));
    EXPECT_EQ(hold.Take(config_.MainPath, "alice", 5), MailboxHold::kHeld);
}

}  // namespace
