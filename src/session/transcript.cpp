// The transcript file and the sessions' buffers for it.
#include "session/transcript.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace {

// Sessions whose buffers hold lines not yet in the file, and the request to end.
std::atomic<int> g_unwritten_sessions{0};
std::atomic<bool> g_end_requested{false};

// For tests of a slow file system only: every round of the writer waits this
// long before it writes. Nothing but the transcript's timing changes.
int TestStallMs() {
    const char* stall = std::getenv("POP3_TEST_TRANSCRIPT_STALL_MS");
    return stall != nullptr ? std::atoi(stall) : 0;
}

// Bytes up to and including the last line end among the first limit, or 0.
std::size_t WholeLinesWithin(const char* data, std::size_t limit) {
    for (std::size_t at = limit; at > 0; --at) {
        if (data[at - 1] == '\n') return at;
    }
    return 0;
}

// Every LF as CR LF; out holds 2 * size bytes. Gives the length written.
std::size_t ToTextForm(const char* data, std::size_t size, char* out) {
    char* start = out;
    const char* end = data + size;
    while (data < end) {
        const char* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        std::size_t run = static_cast<std::size_t>((feed != nullptr ? feed : end) - data);
        std::memcpy(out, data, run);
        out += run;
        data += run;
        if (feed == nullptr) break;
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
        ++data;
    }
    return static_cast<std::size_t>(out - start);
}

std::size_t FirstLineLength(const char* data, std::size_t size) {
    const void* feed = std::memchr(data, '\n', size);
    return feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1 : size;
}

}  // namespace

void OlderGenerationName(const char* name, char* out, std::size_t size) {
    const char* dot = std::strrchr(name, '.');
    std::size_t stem = dot != nullptr && dot != name ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    std::snprintf(out, size, "%.*s.old%s", static_cast<int>(stem), name, name + stem);
}

TranscriptFile& TranscriptFile::Instance() {
    static TranscriptFile* file = new TranscriptFile;  // the writer and the sessions use it until the end
    return *file;
}

TranscriptFile::Target TranscriptFile::TargetOf(const Settings& settings) {
    Target target;
    target.On = std::strcmp(settings.Text(SettingId::Transcript), "on") == 0;
    target.MaxBytes = settings.Number(SettingId::TranscriptMaxBytes);
    std::snprintf(target.Name, sizeof target.Name, "%s", settings.Text(SettingId::TranscriptFile));
    OlderGenerationName(target.Name, target.OldName, sizeof target.OldName);
    return target;
}

// Before any session runs, so the work is done here and at once; a writer still
// busy with an earlier run's lines finishes its round first.
void TranscriptFile::StartServing(const Settings& settings) {
    std::lock_guard<std::mutex> hold(Lock);
    target_ = TargetOf(settings);
    {
        std::lock_guard<std::mutex> change(ChangeLock);
        changes_.clear();
        TurnOn(target_.On);
    }
    File.Close();
    if (!target_.On) return;
    MakeExistingFileOlder();
    File.Open(target_.Name);  // when it cannot be had now, every write tries again
}

void TranscriptFile::ApplySettings(const Settings& settings) {
    Target target = TargetOf(settings);
    {
        std::lock_guard<std::mutex> change(ChangeLock);
        Change next{Queue.PushedBytes(), target};
        if (changes_.size() < kMostChanges) changes_.push_back(next);
        else changes_.back() = next;
        TurnOn(target.On);
    }
    Queue.Wake();
}

bool TranscriptFile::Append(const char* data, std::size_t size) {
    if (!IsOn()) return false;
    return Queue.Push(data, size);
}

// The queue's memory is had here, not by a session that may find none, and the
// writer is started when the transcript is first on: a run with it off has
// neither. Without them, lines are dropped and counted. ChangeLock is held.
void TranscriptFile::TurnOn(bool on) {
    on_.store(on, std::memory_order_relaxed);
    if (!on) return;
    if (!Queue.Reserve()) platform::WriteErrLine("The transcript's queue could not be had: out of memory.");
    if (writer_started_) return;
    int error = platform::StartDetachedThread(RunWriter, this);
    if (error != 0) return platform::WriteErrCode("The transcript's writer could not be started: error ", error);
    writer_started_ = true;
}

// Off, the queue gives its memory back once the writer has written what it held.
void TranscriptFile::FreeQueueWhenOff() {
    std::lock_guard<std::mutex> change(ChangeLock);
    if (!IsOn()) Queue.FreeStorageWhenEmpty();
}

void TranscriptFile::RunWriter(void* file) {
    auto* self = static_cast<TranscriptFile*>(file);
    self->stall_ms_ = TestStallMs();
    char small[kStackTextBytes];
    std::unique_ptr<char[]> large(new (std::nothrow) char[kTextBytes]);
    self->text_ = large ? large.get() : small;
    self->text_size_ = large ? kTextBytes : sizeof small;
    for (;;) {
        PieceQueue::Span span = self->Queue.Take();
        self->WriteRound(span);
        self->Queue.Release(span);
        self->FreeQueueWhenOff();
    }
}

// Everything taken goes out in one append (two when the bound is passed), and
// the count of what was dropped after it. A large round asks the file system
// for space ahead; a round of a few sessions' lines costs it nothing more.
// Changed settings apply from the lines queued after them: what came before
// still goes where it was meant to.
void TranscriptFile::WriteRound(PieceQueue::Span span) {
    if (stall_ms_ > 0 && (span.Size > 0 || span.DroppedLines > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
    std::lock_guard<std::mutex> hold(Lock);
    reserve_ahead_ = long_run_ || span.Size >= kLongRunBytes;
    long_run_ = span.Size >= kLongRunBytes;
    std::size_t written = 0;
    for (std::size_t before; NextChangeWithin(span, &before); written = before) {
        WriteTo(span.Data + written, before - written);
        TakeChangedSettings();
    }
    WriteTo(span.Data + written, span.Size - written);
    if (span.DroppedLines > 0) WriteDroppedLine(span.DroppedLines);
}

// Whether the next changed settings apply by the span's end, and then how much
// of it came before them (*before).
bool TranscriptFile::NextChangeWithin(const PieceQueue::Span& span, std::size_t* before) {
    std::lock_guard<std::mutex> change(ChangeLock);
    if (changes_.empty() || changes_.front().Mark > span.Position + span.Size) return false;
    std::uint64_t mark = changes_.front().Mark;
    *before = mark > span.Position ? static_cast<std::size_t>(mark - span.Position) : 0;
    return true;
}

void TranscriptFile::WriteTo(const char* data, std::size_t size) {
    if (target_.On && size > 0) WriteInTextForm(data, size);
}

// The text form is made here rather than by the sessions: a retrieval's thread
// copies its bytes once, and this thread does the rest beside it.
void TranscriptFile::WriteInTextForm(const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t part = size < text_size_ / 2 ? size : text_size_ / 2;
        WriteWithinBound(text_, ToTextForm(data, part, text_));
        data += part;
        size -= part;
    }
}

// The file is opened again at once, as at start, so that no line waits for a
// descriptor that may be gone by the next write.
void TranscriptFile::TakeChangedSettings() {
    {
        std::lock_guard<std::mutex> change(ChangeLock);
        target_ = changes_.front().To;
        changes_.pop_front();
    }
    File.Close();
    if (target_.On) File.Open(target_.Name);  // when it cannot be had now, every write tries again
}

// Lines stay whole in the file they begin in: what passes the bound is cut at
// the last line end that fits, and the rest begins the new file. Only a line
// longer than the whole bound is written past it.
void TranscriptFile::WriteWithinBound(const char* data, std::size_t size) {
    bool began_new = false;
    while (size > 0) {
        if (!File.IsOpen() && !File.Open(target_.Name)) return;
        long long room = target_.MaxBytes - File.Size();
        std::size_t part = room >= static_cast<long long>(size)
                               ? size
                               : WholeLinesWithin(data, room > 0 ? static_cast<std::size_t>(room) : 0);
        if (part == 0 && File.Size() > 0 && !began_new) {
            BeginNewFile();
            began_new = true;
            continue;
        }
        if (part == 0) part = FirstLineLength(data, size);
        began_new = false;
        File.Append(data, part, reserve_ahead_);
        data += part;
        size -= part;
    }
}

void TranscriptFile::WriteDroppedLine(std::uint64_t dropped) {
    char line[64];
    int length =
        std::snprintf(line, sizeof line, "[%llu lines not written]\r\n", static_cast<unsigned long long>(dropped));
    if (target_.On) WriteWithinBound(line, static_cast<std::size_t>(length));
}

// Only a regular file reached without a link becomes the older generation: a
// link is neither renamed nor written through, and a FIFO, device or directory
// stays as it is (no write ever reaches it). The file is opened first, which
// makes it private (an older one may have been readable by others); an empty
// one holds nothing worth the older generation it would replace. When the
// rename fails, the run appends to the file rather than lose it.
void TranscriptFile::MakeExistingFileOlder() {
    platform::DirectoryEntry entry;
    if (!platform::StatEntry(".", target_.Name, &entry) || entry.Link || entry.Special || entry.Directory) return;
    if (!File.Open(target_.Name)) return;
    bool empty = File.Size() == 0;
    File.Close();
    if (!empty) platform::RenameOver(target_.Name, target_.OldName);
}

void TranscriptFile::BeginNewFile() {
    File.Close();
    platform::RenameOver(target_.Name, target_.OldName);
    // A file that could not be renamed is emptied rather than left to grow.
    if (!File.Open(target_.Name)) return;
    if (File.Size() > 0) {
        File.Close();
        platform::TruncateFile(target_.Name);
        File.Open(target_.Name);
    }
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

// Handed to the writer, which copies it: the buffer is free again at once.
void SessionTranscript::WriteOutUpTo(std::size_t end) {
    if (end == 0) return;
    TranscriptFile::Instance().Append(buffer_.get(), end);
    std::memmove(buffer_.get(), buffer_.get() + end, used_ - end);
    used_ -= end;
    sent_ -= end < sent_ ? end : sent_;
    if (used_ == 0) BecameWritten();
}

void SessionTranscript::WriteOut() {
    std::size_t whole = WholeLinesWithin(buffer_.get(), sent_);
    // A line longer than the whole buffer cannot be written whole.
    if (whole == 0) return WriteOutUpTo(HasRoomFor(1) ? 0 : sent_);
    WriteOutUpTo(whole);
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
        std::size_t part = size < kBufferSize ? size : kBufferSize;
        WriteFitting(data, part);
        data += part;
        size -= part;
    }
}

bool SessionTranscript::EndRequested() { return g_end_requested.load(std::memory_order_relaxed); }

void SessionTranscript::WriteOutAll(int wait_ms, int drain_ms) {
    g_end_requested.store(true);
    std::int64_t deadline = platform::MonotonicMs() + wait_ms;
    while (g_unwritten_sessions.load() > 0 && platform::MonotonicMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TranscriptFile::Instance().WaitUntilWritten(drain_ms);
}
