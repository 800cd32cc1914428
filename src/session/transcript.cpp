// The transcript file and the sessions' buffers for it.
#include "session/transcript.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/limits.h"

namespace {

// Sessions whose buffers hold lines not yet in the file, and the request to end.
std::atomic<int> g_unwritten_sessions{0};
std::atomic<bool> g_end_requested{false};

}  // namespace

TranscriptFile& TranscriptFile::Instance() {
    static TranscriptFile* file = new TranscriptFile;  // session threads use it until the end
    return *file;
}

void TranscriptFile::Begin(long long max_bytes) {
    std::lock_guard<std::mutex> hold(Lock);
    MaxBytes = max_bytes;
    File.Close();
}

void TranscriptFile::BeginNewFileIfFull(std::size_t size) {
    if (File.Size() == 0 || File.Size() + static_cast<long long>(size) <= MaxBytes) return;
    File.Close();
    platform::RenameOver(limits::kTranscriptFile, limits::kOldTranscriptFile);
    // A file that could not be renamed is emptied rather than left to grow.
    if (!File.Open(limits::kTranscriptFile)) return;
    if (File.Size() > 0) {
        File.Close();
        platform::TruncateFile(limits::kTranscriptFile);
        File.Open(limits::kTranscriptFile);
    }
}

bool TranscriptFile::Append(const char* data, std::size_t size, bool reserve_ahead) {
    std::lock_guard<std::mutex> hold(Lock);
    if (!File.IsOpen() && !File.Open(limits::kTranscriptFile)) return false;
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (g_unwritten_sessions.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
