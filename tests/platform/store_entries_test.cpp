// What the store may open and change: regular files reached without a link
// only, links and special entries marked in listings, files replaced by rename,
// directories known by identity, and the lock file. Checked on the backend that
// is built (POSIX here, Win32 under Wine, where making a link may be refused).
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Sets up two sibling directories for a test: "box" plays the store and holds "m1", while
// "outside" holds a file that links in the box lead to. Tests compare outside/secret with its
// original text afterwards to show that nothing was written or removed through a link.
class StoreEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("pop3-entries-") + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "box");
        fs::create_directories(root_ / "outside");
        Write("outside/secret", "secret\n");
        Write("box/m1", "one\n");
    }
    void TearDown() override {
        std::error_code ignored;
        // remove_all deletes links themselves and does not follow them, so links to places outside
        // the root, such as /dev/zero, do no harm here.
        fs::remove_all(root_, ignored);
    }

    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // False (the test then skips) where the platform refuses to make links, as
    // Windows does for users without the right to.
    bool Link(const std::string& target, const std::string& name, bool directory = false) const {
        // The target need not exist, which is how the dangling links are made. Callers pass
        // absolute targets, because a relative one would be resolved from the link's own
        // directory.
        std::error_code error;
        // Windows distinguishes links to directories from links to files, so the caller has to say
        // which kind it wants; on POSIX both calls make the same link.
        if (directory) fs::create_directory_symlink(target, root_ / name, error);
        else fs::create_symlink(target, root_ / name, error);
        return !error;
    }
    static bool Opens(const std::string& path) {
        platform::InputFile file;
        return file.Open(path.c_str());
    }

    fs::path root_;
};

// A macro, because GTEST_SKIP returns from the function it stands in and that has to be the test
// itself. It guards the first link of a test; once that one works, later links are asserted.
#define LINK_OR_SKIP(...) \
    if (!Link(__VA_ARGS__)) GTEST_SKIP() << "this platform made no link"

TEST_F(StoreEntriesTest, OnlyRegularFilesReachedWithoutALinkOpen) {
    fs::create_directory(root_ / "box" / "sub");
    EXPECT_TRUE(Opens(Path("box/m1")));
    EXPECT_FALSE(Opens(Path("box/sub")));
    EXPECT_FALSE(Opens(Path("box/missing")));
    LINK_OR_SKIP(Path("outside/secret"), "box/out");
    ASSERT_TRUE(Link(Path("box/m1"), "box/in"));
    ASSERT_TRUE(Link(Path("box/gone"), "box/dangling"));
    ASSERT_TRUE(Link(Path("outside"), "box/dir", true));
    EXPECT_TRUE(Opens(Path("box/m1")));
    for (const char* name : {"box/out", "box/in", "box/dangling", "box/dir", "box/sub", "box/missing"}) {
        EXPECT_FALSE(Opens(Path(name))) << name;
        // Nothing to read there, which is no file that cannot be read.
        EXPECT_EQ(platform::LastOpenError().Kind, platform::OpenFailure::NoFile) << name;
    }
    char text[64];
    EXPECT_EQ(platform::ReadSmallTextFile(Path("box/out").c_str(), text, sizeof text, false), -1);
    EXPECT_EQ(platform::ReadSmallTextFile(Path("box/m1").c_str(), text, sizeof text, false), 4);
}

TEST_F(StoreEntriesTest, ListingsMarkLinksAndWhatTheyLeadTo) {
    LINK_OR_SKIP(Path("box/m1"), "box/in");
    ASSERT_TRUE(Link(Path("box/gone"), "box/dangling"));
    ASSERT_TRUE(Link(Path("outside"), "box/dir", true));
    // Link describes the entry itself, while Directory and Special describe what it leads to:
    // "dir" is both a link and a directory.
    struct Case {
        const char* Name;
        bool Link, Directory, Special;
    } cases[] = {
        {"m1", false, false, false},
        {"in", true, false, false},
        {"dir", true, true, false},
    };
    for (const Case& c : cases) {
        platform::DirectoryEntry entry;
        ASSERT_TRUE(platform::StatEntry(Path("box").c_str(), c.Name, &entry)) << c.Name;
        EXPECT_EQ(entry.Link, c.Link) << c.Name;
        EXPECT_EQ(entry.Directory, c.Directory) << c.Name;
        EXPECT_EQ(entry.Special, c.Special) << c.Name;
    }
    platform::DirectoryEntry dangling;
    // A dangling link has no target to describe, so the call may fail here; if it succeeds, the
    // entry has to be marked as a link.
    if (platform::StatEntry(Path("box").c_str(), "dangling", &dangling)) {
        EXPECT_TRUE(dangling.Link);
    }
    // EntryExists asks about the name and not its target, so a dangling link exists although
    // "box/gone" does not.
    EXPECT_TRUE(platform::EntryExists(Path("box/dangling").c_str()));
    EXPECT_FALSE(platform::EntryExists(Path("box/gone").c_str()));
    EXPECT_TRUE(platform::IsLink(Path("box/dir").c_str()));
    EXPECT_FALSE(platform::IsLink(Path("box").c_str()));

    platform::DirectoryScan scan;
    ASSERT_EQ(scan.Open(Path("box").c_str()), 0);
    bool known_plain_file = false;
    while (const char* name = scan.Next(&known_plain_file)) {
        // Apart from "m1", the box holds links and the two dot entries, and none of them may be
        // reported as a known plain file.
        if (std::string(name) != "m1") {
            EXPECT_FALSE(known_plain_file) << name;
        }
    }
}

#if !defined(_WIN32)
TEST_F(StoreEntriesTest, SpecialEntriesNeitherOpenNorWait) {
    // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
    // the test here.
    ASSERT_EQ(mkfifo(Path("box/fifo").c_str(), 0600), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = Path("box/socket");
    // sun_path is a short fixed array, and a long temporary path might not fit. The strict
    // comparison leaves one byte for the terminator, which the zeroed address supplies because
    // copy adds none.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding is what creates the socket's entry in the box.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A link to a device: it has to be reported as special through the link, and reading it would
    // not come to an end.
    ASSERT_TRUE(Link("/dev/zero", "box/zero"));
    for (const char* name : {"fifo", "socket", "zero"}) {
        EXPECT_FALSE(Opens(Path(std::string("box/") + name))) << name;
        platform::DirectoryEntry entry;
        ASSERT_TRUE(platform::StatEntry(Path("box").c_str(), name, &entry)) << name;
        EXPECT_TRUE(entry.Special) << name;
    }
    platform::ExclusiveFileLock lock;
    // The result is kFailed and not kHeldElsewhere, so a caller does not take an unusable lock
    // file for one that another process holds.
    EXPECT_EQ(lock.TryTake(Path("box/fifo").c_str()), platform::ExclusiveFileLock::kFailed);
    close(listener);
}
#endif

TEST_F(StoreEntriesTest, ReplacingAFileNeverWritesThroughALink) {
    LINK_OR_SKIP(Path("outside/secret"), "box/password.inf");
    // The temporary name is a link as well, so a writer that simply opened it would overwrite the
    // secret before the rename.
    ASSERT_TRUE(Link(Path("outside/secret"), "box/password.new"));
    ASSERT_TRUE(
        platform::ReplacePrivateFile(Path("box/password.inf").c_str(), Path("box/password.new").c_str(), "newpw", 5));
    EXPECT_EQ(Read("outside/secret"), "secret\n");
    // The rename replaces the link itself, so the name now belongs to a regular file with the new
    // content.
    EXPECT_FALSE(platform::IsLink(Path("box/password.inf").c_str()));
    EXPECT_EQ(Read("box/password.inf"), "newpw");
    EXPECT_FALSE(platform::EntryExists(Path("box/password.new").c_str()));
#if !defined(_WIN32)
    struct stat info;
    ASSERT_EQ(stat(Path("box/password.inf").c_str(), &info), 0);
    // Only the owner may read and write the new file, and the mode is not taken from what the name
    // led to before.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    // A directory cannot be replaced by a file: the old entry stays.
    EXPECT_FALSE(platform::ReplacePrivateFile(Path("outside").c_str(), Path("box/password.new").c_str(), "x", 1));
    EXPECT_TRUE(fs::is_directory(root_ / "outside"));
    // A failed replacement also has to clean up its temporary file.
    EXPECT_FALSE(platform::EntryExists(Path("box/password.new").c_str()));
}

TEST_F(StoreEntriesTest, RemovingTheFilesOfALinkedDirectoryRemovesNothing) {
    LINK_OR_SKIP(Path("outside"), "alias", true);
    // The directory named is itself a link, so the call has to report an error before it removes
    // what lies behind it.
    EXPECT_NE(platform::RemoveFilesOfDirectory(Path("alias").c_str()), 0);
    EXPECT_EQ(Read("outside/secret"), "secret\n");

    ASSERT_TRUE(Link(Path("outside/secret"), "box/out"));
    fs::create_directory(root_ / "box" / "sub");
    // Removing the files succeeds although "sub" remains: subdirectories are left alone and do not
    // count as an error.
    EXPECT_EQ(platform::RemoveFilesOfDirectory(Path("box").c_str()), 0);
    EXPECT_EQ(Read("outside/secret"), "secret\n");  // the link went, not its target
    EXPECT_FALSE(platform::EntryExists(Path("box/out").c_str()));
    EXPECT_FALSE(platform::EntryExists(Path("box/m1").c_str()));
    EXPECT_TRUE(fs::is_directory(root_ / "box" / "sub"));
    EXPECT_NE(platform::RemoveFilesOfDirectory(Path("missing").c_str()), 0);
}

TEST_F(StoreEntriesTest, TwoNamesOfOneDirectoryHaveOneIdentity) {
    platform::FileIdentity box, outside, again;
    ASSERT_TRUE(platform::IdentifyDirectory(Path("box").c_str(), &box));
    ASSERT_TRUE(platform::IdentifyDirectory(Path("outside").c_str(), &outside));
    EXPECT_NE(box, outside);
    // Neither a regular file nor a missing path has a directory identity.
    EXPECT_FALSE(platform::IdentifyDirectory(Path("box/m1").c_str(), &again));
    EXPECT_FALSE(platform::IdentifyDirectory(Path("missing").c_str(), &again));
    LINK_OR_SKIP(Path("box"), "alias", true);
    // Links are followed here, unlike when opening files, because the identity is meant to show
    // that both names reach the same directory.
    ASSERT_TRUE(platform::IdentifyDirectory(Path("alias").c_str(), &again));
    EXPECT_EQ(again, box);
}

TEST_F(StoreEntriesTest, TheLockFileIsARegularFileOfItsOwnAndStays) {
    {
        // The block ends this lock's life before the checks below, which look at the file once
        // nobody holds it.
        platform::ExclusiveFileLock lock;
        ASSERT_EQ(lock.TryTake(Path("box/lock").c_str()), platform::ExclusiveFileLock::kTaken);
        EXPECT_TRUE(lock.Held());
#if defined(_WIN32)
        // Windows locks belong to a handle: a second one is refused, as another process is.
        platform::ExclusiveFileLock second;
        EXPECT_EQ(second.TryTake(Path("box/lock").c_str()), platform::ExclusiveFileLock::kHeldElsewhere);
#else
        struct stat info;
        ASSERT_EQ(stat(Path("box/lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Another process finds it held, and free once this one lets go.
        auto other_process_takes = [this] {
            // POSIX record locks belong to a process, so a second attempt from this one might
            // succeed and prove nothing; a forked child is a real competitor.
            pid_t child = fork();
            if (child == 0) {
                platform::ExclusiveFileLock theirs;
                // The result travels back as the exit status. _exit skips the cleanup and output
                // buffers that the child inherited from the test program, and a lock the child
                // took ends with its process.
                _exit(theirs.TryTake(Path("box/lock").c_str()));
            }
            int status = 0;
            waitpid(child, &status, 0);
            // A child that was killed has no result, and -1 stands for that.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        EXPECT_EQ(other_process_takes(), platform::ExclusiveFileLock::kHeldElsewhere);
        lock.Release();
        EXPECT_EQ(other_process_takes(), platform::ExclusiveFileLock::kTaken);
#endif
    }
    // The file stays after release. If it were deleted, one process could hold a lock on the
    // removed file while another creates and locks a new one under the same name.
    EXPECT_TRUE(fs::exists(root_ / "box" / "lock"));
    platform::ExclusiveFileLock lock;
    fs::create_directory(root_ / "box" / "dir");
    // One lock object goes through the failing cases in turn: a directory, a missing parent and,
    // where possible, a link. After the first it has an error code and holds nothing.
    EXPECT_EQ(lock.TryTake(Path("box/dir").c_str()), platform::ExclusiveFileLock::kFailed);
    EXPECT_NE(lock.Error(), 0);
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(lock.TryTake(Path("missing/lock").c_str()), platform::ExclusiveFileLock::kFailed);
    // A plain condition instead of LINK_OR_SKIP, so that a platform without links does not mark
    // the checks already done as skipped.
    if (Link(Path("outside/secret"), "box/linked")) {
        EXPECT_EQ(lock.TryTake(Path("box/linked").c_str()), platform::ExclusiveFileLock::kFailed);
        EXPECT_EQ(Read("outside/secret"), "secret\n");
    }
}

}  // namespace
