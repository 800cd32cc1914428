// Windows: CREATE_NEW, FlushFileBuffers, MoveFileEx without replace and written
// through, and the reparse-point test for links.
#include "platform/durable_file.h"

#include "platform/raw_file.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace platform {
namespace {

// Other processes may read, write, rename or delete the file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The result of this Close is lost; a caller that must know whether closing worked calls Close
// itself.
DurableFile::~DurableFile() { Close(); }

bool DurableFile::Create(const char* path) {
    // An object holds one file at a time, so one still open is closed before the new one is made.
    Close();
    // CREATE_NEW fails if the name exists, so an existing file is neither opened nor emptied.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

// Windows makes no file without a name: deliveries use a temporary name.
bool DurableFile::CreateUnnamed(const char*) { return false; }

RenameOutcome DurableFile::NameAs(const char*) { return RenameOutcome::Failed; }

// Handles travel as ints in the raw file calls (see win32/file.cpp).
bool DurableFile::WriteAll(const char* data, std::size_t size) {
    return raw::WriteAll(static_cast<int>(handle_), data, size);
}

bool DurableFile::FlushToDisk() { return FlushFileBuffers(AsHandle(handle_)) != 0; }

bool DurableFile::Close() {
    if (handle_ == kNoHandle) return true;
    bool closed = CloseHandle(AsHandle(handle_)) != 0;
    // Forgotten even if CloseHandle failed, so that a second Close, or the destructor, does not
    // close the same value again.
    handle_ = kNoHandle;
    return closed;
}

// Without the replace flag an existing target makes the move fail, which is reported as NameTaken
// so that the caller can try another name. A move to another volume is Failed, as copying is not
// allowed here.
RenameOutcome RenameWithoutReplacing(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return RenameOutcome::Renamed;
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RenameOutcome::NameTaken
                                                                       : RenameOutcome::Failed;
}

// Nothing to do: RenameWithoutReplacing already asks for the move to be written through.
bool FlushDirectory(const char*) { return true; }

bool IsDirectoryNotLink(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::int64_t NowMicroseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100-ns ticks since 1601; 1970 is 11644473600 seconds later.
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Ten ticks make a microsecond: 116444736000000000 ticks give 11644473600000000, and the
    // subtraction leaves 0, the start of 1970.
    return static_cast<std::int64_t>(ticks / 10) - INT64_C(11644473600000000);
}

void MachineName(char* buffer, std::size_t size) {
    if (size == 0) return;
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length) || length == 0) {
        std::snprintf(buffer, size, "localhost");
        return;
    }
    // A name too long for the buffer is cut and still ends in NUL: "MAIL01" in 4 bytes becomes
    // "MAI".
    std::snprintf(buffer, size, "%s", name);
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool ProcessRuns(long pid) {
    if (pid <= 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

void KeepRunningPastFileSizeLimit() {}

}  // namespace platform
