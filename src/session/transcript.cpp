// The transcript file and the sessions' buffers for it.
#include "session/transcript.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/fs.h"

namespace {

// Sessions whose buffers hold lines not yet in the file, and the request to end.
std::atomic<int> g_unwritten_sessions{0};
std::atomic<bool> g_end_requested{false};

}  // namespace

void OlderGenerationName(const char* name, char* out, std::size_t size) {
    const char* dot = std::strrchr(name, '.');
    std::size_t stem = dot != nullptr && dot != name ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    std::snprintf(out, size, "%.*s.old%s", static_cast<int>(stem), name, name + stem);
}

TranscriptFile& TranscriptFile::Instance() {
    static TranscriptFile* file = new TranscriptFile;  // session threads use it until the end
    return *file;
}

void TranscriptFile::StartServing(const Settings& settings) {
    std::lock_guard<std::mutex> hold(Lock);
    TakeSettings(settings);
    File.Close();
    if (!IsOn()) return;
    MakeExistingFileOlder();
    File.Open(name_);  // when it cannot be had now, every write tries again
}

// The file is opened again at once, as at start, so that no line waits for a
// descriptor that may be gone by the next write.
void TranscriptFile::ApplySettings(const Settings& settings) {
    std::lock_guard<std::mutex> hold(Lock);
    TakeSettings(settings);
    File.Close();
    if (IsOn()) File.Open(name_);  // when it cannot be had now, every write tries again
}

void TranscriptFile::TakeSettings(const Settings& settings) {
    MaxBytes = settings.Number(SettingId::TranscriptMaxBytes);
    std::snprintf(name_, sizeof name_, "%s", settings.Text(SettingId::TranscriptFile));
    OlderGenerationName(name_, old_name_, sizeof old_name_);
    on_.store(std::strcmp(settings.Text(SettingId::Transcript), "on") == 0, std::memory_order_relaxed);
}

// Only a regular file reached without a link becomes the older generation: a
// link is neither renamed nor written through, and a FIFO, device or directory
// stays as it is (no write ever reaches it). The file is opened first, which
// makes it private (an older one may have been readable by others); an empty
// one holds nothing worth the older generation it would replace. When the
// rename fails, the run appends to the file rather than lose it.
void TranscriptFile::MakeExistingFileOlder() {
    platform::DirectoryEntry entry;
    if (!platform::StatEntry(".", name_, &entry) || entry.Link || entry.Special || entry.Directory) return;
    if (!File.Open(name_)) return;
    bool empty = File.Size() == 0;
    File.Close();
    if (!empty) platform::RenameOver(name_, old_name_);
}

void TranscriptFile::BeginNewFileIfFull(std::size_t size) {
    if (File.Size() == 0 || File.Size() + static_cast<long long>(size) <= MaxBytes) return;
    File.Close();
    platform::RenameOver(name_, old_name_);
    // A file that could not be renamed is emptied rather than left to grow.
    if (!File.Open(name_)) return;
    if (File.Size() > 0) {
        File.Close();
        platform::TruncateFile(name_);
        File.Open(name_);
    }
}

bool TranscriptFile::Append(const char* data, std::size_t size, bool reserve_ahead) {
    std::lock_guard<std::mutex> hold(Lock);
    if (!IsOn()) return false;
    if (!File.IsOpen() && !File.Open(name_)) return false;
    BeginNewFileIfFull(size);
    return File.Append(data, size, reserve_ahead);
}

void SessionTranscript::BecameUnwritten() {
    counted_ = true;
    g_unwritten_sessions.fetch_add(1, std::memory_order_relaxed);
}

void SessionTranscript::BecameWritten() {
    if (!counted_) return;
    counted_ = false;
    g_unwritten_sessions.fetch_sub(1, std::memory_order_relaxed);
}

// Only a buffer that filled asks for space ahead: a session that merely logs in
// writes its few lines and costs the file system nothing more.
void SessionTranscript::WriteOutUpTo(std::size_t end) {
    if (end == 0) return;
    bool full = used_ * 2 > kBufferSize;
    TranscriptFile::Instance().Append(buffer_.get(), end, full || long_run_);
    long_run_ = full;
    std::memmove(buffer_.get(), buffer_.get() + end, used_ - end);
    used_ -= end;
    sent_ -= end < sent_ ? end : sent_;
    if (used_ == 0) BecameWritten();
}

void SessionTranscript::WriteOut() {
    const char* start = buffer_.get();
    const void* last_feed = nullptr;
    for (std::size_t at = sent_; at > 0 && last_feed == nullptr; --at) {
        if (start[at - 1] == '\n') last_feed = start + at - 1;
    }
    // A line longer than the whole buffer cannot be written whole.
    if (last_feed == nullptr) return WriteOutUpTo(HasRoomFor(1) ? 0 : sent_);
    WriteOutUpTo(static_cast<std::size_t>(static_cast<const char*>(last_feed) - start) + 1);
}

void SessionTranscript::Finish() {
    if (!buffer_) return;
    DropUnsent();
    WriteOutUpTo(used_);
}

// Never expected: callers make room first. The line is then written in parts
// rather than lost.
void SessionTranscript::WriteWhenFull(const char* data, std::size_t size) {
    while (size > 0) {
        MarkSent();
        WriteOutUpTo(used_);
        std::size_t part = size < kBufferSize / 2 ? size : kBufferSize / 2;
        WriteFitting(data, part);
        data += part;
        size -= part;
    }
}

bool SessionTranscript::EndRequested() { return g_end_requested.load(std::memory_order_relaxed); }

void SessionTranscript::WriteOutAll(int wait_ms) {
    g_end_requested.store(true);
    std::int64_t deadline = platform::MonotonicMs() + wait_ms;
    while (g_unwritten_sessions.load() > 0 && platform::MonotonicMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
