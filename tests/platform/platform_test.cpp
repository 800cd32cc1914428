// The platform layer's contracts, checked against the real file system and
// threads of whichever backend is built (POSIX here, Win32 under Wine).
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/memory_ops.h"
#include "platform/error_text.h"
#include "platform/thread.h"

#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = OwnTemporaryFolder(std::string("pop3-platform-") + info->name() + "-");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_ / "ro", fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }

    std::string Path(const std::string& name = "") const {
        // The empty name is handled apart because joining an empty path would add a trailing
        // separator to the root.
        return name.empty() ? root_.string() : (root_ / name).string();
    }
    void WriteBytes(const std::string& name, const std::string& bytes) const {
        // Binary mode keeps Windows from turning LF into CR LF. The temporary stream is closed at
        // the end of the statement, so the bytes are in the file when the caller goes on.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so an empty result does not prove
    // that the file exists.
    std::string ReadBytes(const std::string& name) const {
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The returned pointer leads into the caller's vector and is valid until that vector changes;
    // null means that no entry has the name.
    static const platform::DirectoryEntry* Find(const std::vector<platform::DirectoryEntry>& entries,
                                                const std::string& name) {
        for (const auto& entry : entries)
            if (entry.Name == name) return &entry;
        return nullptr;
    }

    fs::path root_;
};

// A directory that is hidden / read-only as this platform marks it.
std::string MakeHiddenDirectory(const fs::path& root) {
#if defined(_WIN32)
    fs::create_directory(root / "hid");
    SetFileAttributesA((root / "hid").string().c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    return "hid";
#else
    // POSIX has no hidden attribute; a leading dot in the name is the mark.
    fs::create_directory(root / ".hid");
    return ".hid";
#endif
}

#if defined(_WIN32)
// Sets one further attribute on a directory; false when the file system does not
// keep it (Wine keeps neither read-only nor archive on a directory).
bool SetDirectoryAttribute(const fs::path& directory, DWORD attribute) {
    // The attribute is read back after setting it, because a file system may accept the call and
    // still drop the attribute.
    std::string path = directory.string();
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_DIRECTORY | attribute);
    DWORD kept = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has its bits all set, so without the first test a failed query would
    // look as if the attribute had been kept.
    return kept != INVALID_FILE_ATTRIBUTES && (kept & attribute) != 0;
}
#endif

// False when this file system cannot mark a directory read-only.
bool MakeReadOnlyDirectory(const fs::path& root) {
    fs::create_directory(root / "ro");
#if defined(_WIN32)
    return SetDirectoryAttribute(root / "ro", FILE_ATTRIBUTE_READONLY);
#else
    // Mode 0500 lets the owner list and enter the directory but not write to it.
    return chmod((root / "ro").c_str(), 0500) == 0;
#endif
}

TEST_F(PlatformTest, ListingGivesEveryEntryWithItsAttributes) {
    fs::create_directory(root_ / "plain");
    WriteBytes("file", "12345");
    std::string hidden = MakeHiddenDirectory(root_);
    bool read_only_kept = MakeReadOnlyDirectory(root_);
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(platform::ListDirectory(Path().c_str(), &entries), 0);
    // Six entries are "plain", "file", the hidden one, "ro", "." and "..". The count holds even
    // where the read-only mark is not kept, since "ro" is created either way.
    ASSERT_EQ(entries.size(), 6u);
    // The two dot entries have fixed places at the front; the others are looked up by name, so
    // their order is left open.
    EXPECT_EQ(entries[0].Name, ".");
    EXPECT_EQ(entries[1].Name, "..");
    // A plain directory is one without a special mark: "plain" qualifies, while the hidden and the
    // read-only directory do not, and neither does a file.
    struct Case {
        std::string Name;
        bool Directory, Hidden, ReadOnly, Plain;
    } cases[] = {
        {"plain", true, false, false, true},
        {"file", false, false, false, false},
        {hidden, true, true, false, false},
        {"ro", true, false, true, false},
    };
    for (const Case& c : cases) {
        if (c.Name == "ro" && !read_only_kept) {
            std::printf("note: this file system keeps no read-only directories\n");
            continue;
        }
        const platform::DirectoryEntry* entry = Find(entries, c.Name);
        ASSERT_NE(entry, nullptr) << c.Name;
        EXPECT_EQ(entry->Directory, c.Directory) << c.Name;
        EXPECT_EQ(entry->Hidden, c.Hidden) << c.Name;
        EXPECT_EQ(entry->ReadOnly, c.ReadOnly) << c.Name;
        EXPECT_EQ(entry->IsPlainDirectory(), c.Plain) << c.Name;
    }
    // The loop above has already asserted that "file" is present, so the pointer can be used
    // without another check.
    EXPECT_EQ(Find(entries, "file")->Size, 5);
    platform::DirectoryEntry stat;
    // StatEntry looks up one name in a directory and has to agree with the listing about the
    // hidden entry.
    ASSERT_TRUE(platform::StatEntry(Path().c_str(), hidden.c_str(), &stat));
    EXPECT_TRUE(stat.Directory && stat.Hidden && !stat.IsPlainDirectory());
    EXPECT_FALSE(platform::StatEntry(Path().c_str(), "missing", &stat));
}

#if defined(_WIN32)
TEST_F(PlatformTest, SystemAndArchiveDirectoriesAreNoPlainDirectories) {
    int kept = 0;
    for (DWORD attribute : {FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_ARCHIVE}) {
        // The attribute's number goes into the name, so the two rounds use different directories.
        std::string name = "dir" + std::to_string(attribute);
        fs::create_directory(root_ / name);
        if (!SetDirectoryAttribute(root_ / name, attribute)) {
            std::printf("note: this file system keeps no attribute %lu on directories\n",
                        static_cast<unsigned long>(attribute));
            continue;
        }
        ++kept;
        std::vector<platform::DirectoryEntry> entries;
        ASSERT_EQ(platform::ListDirectory(Path().c_str(), &entries), 0);
        const platform::DirectoryEntry* entry = Find(entries, name);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->Directory && entry->Other && !entry->IsPlainDirectory()) << name;
    }
    // With neither attribute kept, no entry was checked, so the test reports a skip instead of a
    // pass.
    if (kept == 0) GTEST_SKIP() << "the file system keeps neither attribute on directories";
}
#endif

TEST_F(PlatformTest, ListingThatCannotStartGivesTheErrorCode) {
    WriteBytes("file", "x");
    std::vector<platform::DirectoryEntry> entries;
    EXPECT_NE(platform::ListDirectory(Path("missing").c_str(), &entries), 0);
    // An existing path that is not a directory is an error as well, not an empty listing.
    EXPECT_NE(platform::ListDirectory(Path("file").c_str(), &entries), 0);
    EXPECT_TRUE(entries.empty());
    platform::DirectoryScan scan;
    EXPECT_NE(scan.Open(Path("missing").c_str()), 0);
    bool known_plain_file = false;
    // After a failed Open, Next returns null at once, so an ordinary scan loop ends without a
    // separate check.
    EXPECT_EQ(scan.Next(&known_plain_file), nullptr);
}

TEST_F(PlatformTest, ScanYieldsTheNamesOfTheListing) {
    fs::create_directory(root_ / "sub");
    for (const char* name : {"b", "a", "c"}) WriteBytes(name, name);
    platform::DirectoryScan scan;
    ASSERT_EQ(scan.Open(Path().c_str()), 0);
    std::vector<std::string> names;
    bool known_plain_file = false;
    while (const char* name = scan.Next(&known_plain_file)) {
        names.push_back(name);
        // The flag may be true only for what is certainly a regular file. Nothing is asserted for
        // "a", "b" and "c", because false is also allowed when the scan does not know the type.
        if (names.back() == "sub" || names.back() == "." || names.back() == "..") {
            EXPECT_FALSE(known_plain_file) << names.back();
        }
    }
    // The order of a scan is up to the file system, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c", "sub"}));
}

TEST_F(PlatformTest, DirectoriesAreCreatedTestedAndRemoved) {
    WriteBytes("file", "x");
    EXPECT_TRUE(platform::IsEnterableDirectory(Path().c_str()));
    EXPECT_FALSE(platform::IsEnterableDirectory(Path("file").c_str()));
    EXPECT_FALSE(platform::IsEnterableDirectory(Path("missing").c_str()));
    ASSERT_TRUE(platform::MakeDirectory(Path("box").c_str()));
    // Creating a directory that exists counts as failure, and in the next line a missing parent is
    // not created along the way.
    EXPECT_FALSE(platform::MakeDirectory(Path("box").c_str()));
    EXPECT_FALSE(platform::MakeDirectory(Path("missing/box").c_str()));
    EXPECT_TRUE(platform::IsEnterableDirectory(Path("box").c_str()));
    WriteBytes("box/m1", "x");
    EXPECT_FALSE(platform::RemoveFile(Path("box").c_str()));  // files only
    // The directory still holds "m1", so it can be removed only after that file is gone, as the
    // lines below do.
    EXPECT_FALSE(platform::RemoveEmptyDirectory(Path("box").c_str()));
    EXPECT_TRUE(platform::RemoveFile(Path("box/m1").c_str()));
    EXPECT_FALSE(platform::RemoveFile(Path("box/m1").c_str()));
    EXPECT_TRUE(platform::RemoveEmptyDirectory(Path("box").c_str()));
    EXPECT_FALSE(fs::exists(root_ / "box"));
}

TEST_F(PlatformTest, CurrentDirectoryIsAbsoluteAndFitsOrFails) {
    char buffer[1024];
    ASSERT_TRUE(platform::CurrentDirectory(buffer, sizeof buffer));
    EXPECT_EQ(fs::path(buffer), fs::current_path());
    EXPECT_NE(std::string(buffer).find(platform::kPathSeparator), std::string::npos);
    // The length is taken now because the next calls write to the same buffer.
    std::size_t length = std::string(buffer).size();
    // length + 1 has room for exactly the text and its terminator; one byte less has to fail
    // instead of giving a shortened path.
    EXPECT_TRUE(platform::CurrentDirectory(buffer, length + 1));
    EXPECT_FALSE(platform::CurrentDirectory(buffer, length));
}

TEST_F(PlatformTest, TextFormIsEmulatedByteForByte) {
    // The literal is split after \x1A because the "e" of "end" would otherwise be read as a
    // further hex digit. The explicit length is 13 bytes.
    WriteBytes("conf", std::string("x\r\ny\rz\r\n\x1A"
                                   "end\r",
                                   13));
    char buffer[64];
    // Each of the two CR LF pairs loses its CR, so 13 stored bytes become 11. The CR before "z",
    // the one at the end and the 0x1A byte stay.
    ASSERT_EQ(platform::ReadSmallTextFile(Path("conf").c_str(), buffer, sizeof buffer, false), 11);
    EXPECT_EQ(std::string(buffer), std::string("x\ny\rz\n\x1A"
                                               "end\r"));
    // A buffer of 4 holds three characters and the terminator. "x\ny" takes four stored bytes, so
    // the limit applies to the converted text and not to what is read from the file.
    ASSERT_EQ(platform::ReadSmallTextFile(Path("conf").c_str(), buffer, 4, false), 3);
    EXPECT_EQ(std::string(buffer), "x\ny");
    EXPECT_EQ(platform::ReadSmallTextFile(Path("new").c_str(), buffer, sizeof buffer, false), -1);
    EXPECT_FALSE(fs::exists(root_ / "new"));
    // The last argument decides about a missing file: false gives -1 and leaves it missing, true
    // creates it empty and returns a length of 0.
    EXPECT_EQ(platform::ReadSmallTextFile(Path("new").c_str(), buffer, sizeof buffer, true), 0);
    EXPECT_TRUE(fs::exists(root_ / "new"));

    // The first content is longer than the second, so bytes left over from it would show up in the
    // comparison below.
    ASSERT_TRUE(
        platform::ReplacePrivateFile(Path("password").c_str(), Path("password.new").c_str(), "a-long-old-one", 14));
    ASSERT_TRUE(platform::ReplacePrivateFile(Path("password").c_str(), Path("password.new").c_str(), "new\n", 4));
    EXPECT_EQ(ReadBytes("password"), "new\n");  // exactly the bytes, no CR
    EXPECT_FALSE(fs::exists(root_ / "password.new"));
    ASSERT_TRUE(platform::TruncateFile(Path("password").c_str()));
    EXPECT_EQ(ReadBytes("password"), "");
}

// Appends from two handles land one after the other, never over each other.
TEST_F(PlatformTest, PrivateAppendFilesOnlyAppend) {
    // Both handles open the file while it is empty. If each wrote at its own position, "two" would
    // land over "one".
    platform::PrivateAppendFile first, second;
    ASSERT_TRUE(first.Open(Path("log").c_str()));
    ASSERT_TRUE(second.Open(Path("log").c_str()));
    EXPECT_TRUE(first.Append("one\n", 4, false));
    EXPECT_TRUE(second.Append("two\n", 4, true));
    EXPECT_TRUE(first.Append("three\n", 6, false));
    // The file holds 14 bytes by now, but this handle reports 10: its own "one\n" and "three\n", 4
    // + 6, without the 4 bytes that came through the second handle.
    EXPECT_EQ(first.Size(), 10);
    // Both handles are closed before the rename, since Windows can refuse to rename a file that is
    // open.
    first.Close();
    second.Close();
    EXPECT_EQ(ReadBytes("log"), "one\ntwo\nthree\n");
    EXPECT_TRUE(platform::RenameOver(Path("log").c_str(), Path("old").c_str()));
    EXPECT_FALSE(fs::exists(root_ / "log"));
    EXPECT_EQ(ReadBytes("old"), "one\ntwo\nthree\n");
}

// Where the system makes files without a name, one is invisible until named,
// is named only where nothing has that name, and is refused in a linked directory.
TEST_F(PlatformTest, UnnamedFilesAppearOnlyUnderANameNothingHad) {
    platform::DurableFile file;
    if (!file.CreateUnnamed(Path().c_str())) GTEST_SKIP() << "no unnamed files on this system";
    ASSERT_TRUE(file.WriteAll("whole", 5));
    ASSERT_TRUE(file.FlushToDisk());
    EXPECT_TRUE(fs::is_empty(root_));
    WriteBytes("taken", "kept");
    EXPECT_EQ(file.NameAs(Path("taken").c_str()), platform::RenameOutcome::NameTaken);
    EXPECT_EQ(file.NameAs(Path("new").c_str()), platform::RenameOutcome::Renamed);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadBytes("taken"), "kept");
    EXPECT_EQ(ReadBytes("new"), "whole");
#if !defined(_WIN32)
    fs::create_directory(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    EXPECT_FALSE(file.CreateUnnamed(Path("linked").c_str()));
#endif
}

TEST(ShortCopy, CopiesExactlyTheGivenBytesAtEveryLength) {
    char from[400];
    // Neighbouring bytes differ by 7, so a copy shifted by one position does not match.
    for (std::size_t i = 0; i < sizeof from; ++i) from[i] = static_cast<char>(i * 7 + 1);
    for (std::size_t size = 0; size <= 300; ++size) {
        char to[400];
        std::memset(to, '#', sizeof to);
        // The differing offsets, 8 and 3, vary the alignment of the two sides, and they leave room
        // around the target for '#' bytes that reveal a write before or after it. The largest copy
        // ends at byte 308 of 400.
        platform::CopyShort(to + 8, from + 3, size);
        EXPECT_EQ(std::memcmp(to + 8, from + 3, size), 0) << size;
        EXPECT_EQ(std::string(to, 8), std::string(8, '#')) << size;
        EXPECT_EQ(std::string(to + 8 + size, sizeof to - 8 - size), std::string(sizeof to - 8 - size, '#')) << size;
    }
}

TEST_F(PlatformTest, InputFilesGiveTheBytesAsStored) {
    // The length is given because the NUL inside would end the string early. The bytes include
    // those a text mode could change or stop at: CR LF, a lone LF, 0x1A and a final CR.
    std::string bytes("one\r\ntwo\n\x1A\0three\r", 17);
    WriteBytes("m1", bytes);
    platform::InputFile file;
    EXPECT_FALSE(file.Open(Path("missing").c_str()));
    ASSERT_TRUE(file.Open(Path("m1").c_str()));
    std::string got;
    // Five bytes are less than the 17 in the file, so the content has to be put together from at
    // least four reads.
    char chunk[5];
    long n;
    while ((n = file.Read(chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    // The loop ends on zero as well as on a negative result; zero shows that it reached the end of
    // the file.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, bytes);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
}

// A directory that is missing or no directory is simply not there; one that
// is there but may not be entered is a fault the operator hears of.
TEST_F(PlatformTest, DirectoriesThatCannotBeEnteredSayWhy) {
    fs::create_directory(root_ / "dir");
    WriteBytes("m1", "x");
    EXPECT_EQ(platform::EnterDirectoryError(Path("dir").c_str()), 0);
    for (const char* name : {"missing", "m1", "missing/dir"}) {
        int code = platform::EnterDirectoryError(Path(name).c_str());
        EXPECT_NE(code, 0) << name;
        EXPECT_EQ(platform::OpenErrorOf(code).Kind, platform::OpenFailure::NoFile) << name << ": " << code;
    }
#if !defined(_WIN32)
    if (geteuid() != 0) {  // root enters a directory of mode 000 all the same
        chmod(Path("dir").c_str(), 0);
        int code = platform::EnterDirectoryError(Path("dir").c_str());
        chmod(Path("dir").c_str(), 0700);
        EXPECT_EQ(platform::OpenErrorOf(code).Kind, platform::OpenFailure::Unreadable);
        EXPECT_STREQ(platform::DescribeError(code).Text, "Permission denied");
    }
#endif
}

TEST(PlatformThreads, StartedRoutineRunsWithItsArgument) {
    struct Handshake {
        std::mutex Lock;
        std::condition_variable Ran;
        int Value = 0;
    } handshake;
    // The lambda captures nothing, so it can be passed as a plain function, and the Handshake
    // reaches it through the void pointer.
    auto routine = [](void* raw) {
        auto* h = static_cast<Handshake*>(raw);
        // The lock is held while notifying, so the test cannot see 42, return and destroy the
        // Handshake on its stack before notify_all is done.
        std::lock_guard<std::mutex> hold(h->Lock);
        h->Value = 42;
        h->Ran.notify_all();
    };
    ASSERT_EQ(platform::StartDetachedThread(routine, &handshake), 0);
    std::unique_lock<std::mutex> hold(handshake.Lock);
    // The predicate covers a routine that finished before the wait began, as well as spurious
    // wakeups. The time limit turns a thread that does not run into a failure instead of a hang.
    ASSERT_TRUE(handshake.Ran.wait_for(hold, std::chrono::seconds(10), [&] { return handshake.Value == 42; }));
}

TEST(PlatformClock, CtimeFormHasTwoDigitDaysAndEndsInALineFeed) {
    char text[32];
    platform::FormatCtime(platform::Now(), text);
    std::string line(text);
    // 24 characters such as "Thu Jan 01 00:00:00 1970" and the line feed make 25.
    ASSERT_EQ(line.size(), 25u);
    EXPECT_EQ(line[3], ' ');
    EXPECT_EQ(line[7], ' ');
    // The tens digit of the day: the C library's ctime puts a blank here for days 1 to 9, while
    // this form has '0'.
    EXPECT_TRUE(line[8] >= '0' && line[8] <= '3') << line;
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[24], '\n');
}

}  // namespace

// The text stands inside a console sentence, which has its own end.
TEST(PlatformErrors, TextsComeWithoutFinalPeriodOrLineEnd) {
#if defined(_WIN32)
    std::string text = platform::DescribeError(ERROR_ACCESS_DENIED).Text;
#else
    std::string text = platform::DescribeError(EACCES).Text;
    EXPECT_EQ(text, "Permission denied");
#endif
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
}
