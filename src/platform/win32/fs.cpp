// Windows directories and files behind the platform file-system calls (the ANSI
// forms of the Win32 calls, as the store's names are byte strings).
#include "platform/fs.h"
#include "platform/raw_file.h"
#include "platform/win32/handle_identity.h"

#include <cstring>
#include <windows.h>

namespace platform {
namespace {

// Shared by StatEntry and ListDirectory, so an entry is described the same way whether it was
// asked for by name or found in a listing.
void FillEntry(const char* name, DWORD attributes, DWORD size_high, DWORD size_low, DirectoryEntry* entry) {
    entry->Name = name;
    entry->Directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->Link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry->Special = (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
    entry->Hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    entry->ReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Any attribute outside this mask sets Other. A device is not in the mask, so it sets both
    // Special and Other.
    entry->Other =
        (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                                          FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301 bytes.
    entry->Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low);
}

// "<path>\*": every entry of the directory.
std::string Pattern(const char* path) {
    std::string pattern = path;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += kPathSeparator;
    pattern += '*';
    return pattern;
}

// Must be called straight after the failed call. It does not return 0, because 0 means success to
// the callers of ListDirectory and DirectoryScan::Open.
int LastErrorCode() {
    DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Orders by byte value after folding a to z. The bytes are compared unsigned, so those above 127
// come after ASCII. If one name begins the other, the shorter comes first: "Inbox" against
// "inbox2" matches for five characters and gives -1.
int CompareFoldingAscii(std::string_view a, std::string_view b) {
    std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        unsigned char x = static_cast<unsigned char>(FoldCase(a[i]));
        unsigned char y = static_cast<unsigned char>(FoldCase(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The name in UTF-16 as the file system sees it.
bool Widen(std::string_view name, std::wstring* wide) {
    // Handled apart, because MultiByteToWideChar treats a length of 0 as an error.
    if (name.empty()) {
        wide->clear();
        return true;
    }
    // The first call only measures, the second converts into a string of exactly that length.
    int length = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) return false;
    wide->resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide->data(), length) == length;
}

// The state of one DirectoryScan between calls, kept behind its handle_. FindFirstFileA already
// delivers an entry when the scan is opened, and Pending saves it for the first Next.
struct ScanState {
    HANDLE Find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA Data{};
    bool Pending = false;   // Data holds an entry not handed out yet
    std::string Directory;  // the path being scanned
};

}  // namespace

bool IsPortableFileName(const char* name, std::size_t length) { return IsWindowsSafeName(name, length); }

// Two names that differ only in letter case name one file: compared as the file
// system compares them, ordinally after upper-casing.
int CompareFileNames(std::string_view a, std::string_view b) {
    std::wstring wide_a, wide_b;
    // Names of 65536 bytes or more, and names that cannot be widened, go to the ASCII comparison
    // below.
    if (a.size() < 0x10000 && b.size() < 0x10000 && Widen(a, &wide_a) && Widen(b, &wide_b)) {
        // (Bytes without a character in the code page widen to one replacement
        // character, so at worst two such names count as one mailbox.)
        int result = CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                          static_cast<int>(wide_b.size()), TRUE);
        // CompareStringOrdinal returns 1, 2 or 3 for less, equal and greater, so subtracting
        // CSTR_EQUAL, which is 2, gives -1, 0 or 1. A result of 0 means the call failed, and the
        // ASCII comparison decides.
        if (result != 0) return result - CSTR_EQUAL;
    }
    return CompareFoldingAscii(a, b);
}

bool CurrentDirectory(char* buffer, std::size_t size) {
    char path[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryA(sizeof path, path);
    // On success the length leaves out the closing NUL; if the path does not fit, it is the size
    // needed instead, which this test catches.
    if (length == 0 || length >= sizeof path) return false;
    if (length + 1 > size) return false;
    // One byte more than the length, to take the NUL along.
    std::memcpy(buffer, path, length + 1);
    return true;
}

// A directory that the process could make its working directory: it exists and
// can be opened for traversal. Nothing is changed.
int EnterDirectoryError(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    HANDLE directory = CreateFileA(path, FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(directory);
    return 0;
}

bool IsEnterableDirectory(const char* path) { return EnterDirectoryError(path) == 0; }

// Fails for a directory as well as for a missing file, and then leaves the stamp unwritten.
bool StampFile(const char* path, FileStamp* stamp) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    stamp->ModifiedNs = static_cast<std::int64_t>(ticks) * 100;
    stamp->Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // The same for every file here, so replacing a file shows only through its time or size.
    stamp->Identity = 0;
    return true;
}

bool StatEntry(const char* path, const char* name, DirectoryEntry* entry) {
    std::string full = std::string(path) + kPathSeparator + name;
    // Set before the lookup, so the entry carries its name even when the call returns false.
    entry->Name = name;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(full.c_str(), GetFileExInfoStandard, &data)) return false;
    FillEntry(name, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, entry);
    return true;
}

bool IsLink(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool EntryExists(const char* path) {
    // Only the two "not found" errors mean absence. With any other, such as access denied, the
    // name is taken to exist, so a caller does not treat it as free.
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Opened without FILE_FLAG_OPEN_REPARSE_POINT, so that a link or junction gives
// the directory it leads to.
bool IdentifyDirectory(const char* path, FileIdentity* identity) {
    HANDLE directory = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known =
        GetFileInformationByHandle(directory, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(directory);
    if (!known) return false;
    *identity = IdentityOfHandleInfo(info);
    return true;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a link is examined itself. The change time
// comes from FILE_BASIC_INFO (times in 100 ns ticks).
bool VersionOfFile(const char* path, FileVersion* version) {
    HANDLE file =
        CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    bool known = GetFileInformationByHandle(file, &info) != 0 &&
                 GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(file);
    if (!known) return false;
    version->Identity = IdentityOfHandleInfo(info);
    version->ChangedNs = basic.ChangeTime.QuadPart * 100;
    version->ModifiedNs = basic.LastWriteTime.QuadPart * 100;
    return true;
}

// Returns 0 or a Windows error code, and the list is emptied first in both cases. The "." and ".."
// that Windows reports are included, as directories.
int ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) {
    entries->clear();
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Pattern(path).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return LastErrorCode();
    do {
        DirectoryEntry entry;
        FillEntry(data.cFileName, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, &entry);
        entries->push_back(std::move(entry));
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return 0;
}

DirectoryScan::~DirectoryScan() {
    auto* state = static_cast<ScanState*>(handle_);
    // No scan was opened, or opening it failed, so there is nothing to free.
    if (state == nullptr) return;
    if (state->Find != INVALID_HANDLE_VALUE) FindClose(state->Find);
    delete state;
}

int DirectoryScan::Open(const char* path) {
    auto* state = new ScanState;
    state->Find = FindFirstFileA(Pattern(path).c_str(), &state->Data);
    if (state->Find == INVALID_HANDLE_VALUE) {
        // Taken before the state is deleted, so that freeing memory cannot disturb the error code.
        int error = LastErrorCode();
        delete state;
        return error;
    }
    state->Pending = true;
    state->Directory = path;
    // Set only on success; after a first Open that fails, Next returns nullptr and Stat returns
    // false.
    handle_ = state;
    return 0;
}

// The name returned lies in the scan's own buffer and is overwritten by the next call, so a caller
// that keeps it must copy it.
const char* DirectoryScan::Next(bool* known_plain_file) {
    auto* state = static_cast<ScanState*>(handle_);
    if (state == nullptr) return nullptr;
    // The first call skips FindNextFileA and hands out the entry that Open found; without this,
    // that entry would be lost.
    if (!state->Pending && !FindNextFileA(state->Find, &state->Data)) return nullptr;
    state->Pending = false;
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    *known_plain_file = (state->Data.dwFileAttributes & kNotPlain) == 0;
    return state->Data.cFileName;
}

bool DirectoryScan::Stat(const char* name, DirectoryEntry* entry) const {
    auto* state = static_cast<const ScanState*>(handle_);
    return state != nullptr && StatEntry(state->Directory.c_str(), name, entry);
}

// Returns 0 when there is no scan or the entry cannot be looked up, so 0 does not prove that an
// empty file exists.
std::int64_t DirectoryScan::EntrySize(const char* name) const {
    auto* state = static_cast<const ScanState*>(handle_);
    if (state == nullptr) return 0;
    std::string full = state->Directory + kPathSeparator + name;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(full.c_str(), GetFileExInfoStandard, &data)) return 0;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// A drive or share that Windows reaches over the network; the root that holds
// path is what GetDriveType asks about.
bool raw::IsRemoteFileSystem(const char* path) {
    char root[MAX_PATH];
    if (GetVolumePathNameA(path, root, sizeof root) == 0) return false;
    return GetDriveTypeA(root) == DRIVE_REMOTE;
}

// The directory inherits the access rules of the store directory.
bool MakeDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }
// Windows refuses a directory that still holds anything, so no contents are lost by this call.
bool RemoveEmptyDirectory(const char* path) { return RemoveDirectoryA(path) != 0; }
// DeleteFileA removes files only; a directory is refused.
bool RemoveFile(const char* path) { return DeleteFileA(path) != 0; }

// Removes the files directly in the directory, leaving subdirectories and the file named by kept,
// which may be nullptr. A file that cannot be deleted is passed over: 0 says the directory was
// gone through, not that it is empty.
int RemoveFilesOfDirectory(const char* path, const char* kept) {
    // Through a link, the loop would delete the files of the directory it leads to.
    if (IsLink(path)) return static_cast<int>(ERROR_CANT_ACCESS_FILE);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Pattern(path).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return LastErrorCode();
    do {
        // In a do-while loop, continue goes to the condition, so FindNextFileA still moves on.
        // This test also skips "." and "..".
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        // Compared without regard to letter case, as Windows names one file by both spellings.
        if (kept != nullptr && _stricmp(data.cFileName, kept) == 0) continue;
        std::string full = std::string(path) + kPathSeparator + data.cFileName;
        DeleteFileA(full.c_str());  // a file link goes itself, its target stays
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return 0;
}

}  // namespace platform
