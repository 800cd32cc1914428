// The transcript of every dialogue (transcript_file, pop3_report.txt unless
// settings.inf names another): one file for the process, private to its owner,
// written in whole lines, bounded in size with one older generation kept; and
// the buffer through which one session writes to it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "base/limits.h"
#include "base/piece_queue.h"
#include "base/settings.h"
#include "platform/file.h"
#include "platform/memory_ops.h"

// The older generation's name: ".old" before the extension of name, or after a
// name that has none ("pop3_report.txt" -> "pop3_report.old.txt", "s1" ->
// "s1.old"). A leading dot begins no extension (".log" -> ".log.old"). out
// must hold strlen(name) + 5 bytes.
void OlderGenerationName(const char* name, char* out, std::size_t size);

// Nothing is written before StartServing: a run that never serves leaves the
// transcript as it found it. Sessions hand their lines over and never wait for
// the file system: one writer thread, started when the transcript is first on,
// appends what they queued in large writes and applies the size bound and
// changed settings; with the transcript off from the start there is no writer
// and no queue.
class TranscriptFile {
public:
    static TranscriptFile& Instance();

    // At `start`: takes transcript, transcript_file and transcript_max_bytes;
    // when on, an existing regular file of that name becomes the older
    // generation and the run begins an empty file. A link or anything else
    // that is no regular file is left where it is (and never written).
    void StartServing(const Settings& settings);
    // After settings changed while serving: later writes follow them. Off stops
    // writing; on, or another name, opens that file for appending now (or at the
    // next write, when it cannot be had now), without making it the older
    // generation; a new bound applies to the next write. The writer does it, after
    // what it took before; this call never waits for the file system.
    void ApplySettings(const Settings& settings);
    // Whether sessions made now record their lines at all.
    bool IsOn() const { return on_.load(std::memory_order_relaxed); }
    // Queues one session's whole lines as one piece for the writer. False when
    // the transcript is off, or the piece was dropped because the queue is full.
    bool Append(const char* data, std::size_t size);
    // Waits at most wait_ms until the writer has written everything queued.
    bool WaitUntilWritten(int wait_ms) { return Queue.WaitUntilWritten(wait_ms); }
    // Lines dropped from a full queue since the process began.
    std::uint64_t DroppedLines() const { return Queue.DroppedLines(); }

private:
    static constexpr std::size_t kNameSize = kSettingTextSize;
    static constexpr std::size_t kOldNameSize = kNameSize + 4;  // ".old"
    // A round this large is one of a long run: the file system sets space aside.
    static constexpr std::size_t kLongRunBytes = 131072;
    // The text form is made in this much room (a round larger than half of it
    // is written in parts), or on the writer's stack when memory ran out.
    static constexpr std::size_t kTextBytes = 2 * limits::kTranscriptWriteBytes;
    static constexpr std::size_t kStackTextBytes = 32768;

    // What the writer writes to: the file's name, its older generation, its bound.
    struct Target {
        bool On = false;
        long long MaxBytes = 1LL << 30;
        char Name[kNameSize] = {};
        char OldName[kOldNameSize] = {};
    };
    static Target TargetOf(const Settings& settings);

    void TurnOn(bool on);
    void FreeQueueWhenOff();
    static void RunWriter(void* file);
    void WriteRound(PieceQueue::Span span);
    bool NextChangeWithin(const PieceQueue::Span& span, std::size_t* before);
    void WriteTo(const char* data, std::size_t size);
    void WriteInTextForm(const char* data, std::size_t size);
    void TakeChangedSettings();
    void WriteWithinBound(const char* data, std::size_t size);
    void WriteDroppedLine(std::uint64_t dropped);
    void MakeExistingFileOlder();
    void BeginNewFile();

    PieceQueue Queue{limits::kTranscriptQueueBytes, limits::kTranscriptWriteBytes, limits::kTranscriptGatherMs};
    // Held by the writer while it writes, and by StartServing: the file and target_.
    std::mutex Lock;
    platform::PrivateAppendFile File;
    Target target_;
    bool long_run_ = false;  // the last round was large: more will follow soon
    bool reserve_ahead_ = false;
    // The writer's own room for the text form of what it writes.
    char* text_ = nullptr;
    std::size_t text_size_ = 0;
    int stall_ms_ = 0;
    // Settings given while serving, for the writer's next round.
    std::mutex ChangeLock;
    // Each applies from its mark (the queue's PushedBytes when it was given), in turn.
    struct Change {
        std::uint64_t Mark;
        Target To;
    };
    static constexpr std::size_t kMostChanges = 8;  // more, and the latest take the last one's place
    std::deque<Change> changes_;
    bool writer_started_ = false;
    std::atomic<bool> on_{false};
};

// One session's transcript lines, gathered and written out in whole lines. What
// goes to the client is recorded when it is gathered for sending; MarkSent says
// that everything so far has been handed to the network, and what came after the
// last mark is dropped when a send fails, so the file holds only what was sent.
// A session made while the transcript is off records nothing at all: it has no
// buffer, and every call costs one test.
class SessionTranscript {
public:
    SessionTranscript() = default;
    ~SessionTranscript() { Finish(); }
    SessionTranscript(const SessionTranscript&) = delete;
    SessionTranscript& operator=(const SessionTranscript&) = delete;

    // Whether `size` bytes fit as they stand.
    bool HasRoomFor(std::size_t size) const { return !recording_ || size <= kBufferSize - used_; }
    // Appends the bytes as they are (the writer stores them in text form, every
    // LF as CR LF); the caller made room (HasRoomFor, else WriteOut).
    void Write(const char* data, std::size_t size) {
        if (!recording_) return;
        if (!HasRoomFor(size)) return WriteWhenFull(data, size);
        WriteFitting(data, size);
    }
    void MarkSent() { sent_ = used_; }
    void DropUnsent() {
        used_ = sent_;
        if (used_ == 0) BecameWritten();
    }
    // Writes the sent lines whole; a line still growing stays for later.
    void WriteOut();
    // The end of the session: everything sent is written, whole or not.
    void Finish();
    bool HasUnwritten() const { return used_ > 0; }
    // False when memory for the buffer ran out (one that records nothing needs none).
    bool HasBuffer() const { return !recording_ || buffer_ != nullptr; }

    // Set once the process is about to end: every session writes out what it holds.
    static bool EndRequested();
    // Asks every session to write out and waits, at most wait_ms, until they have
    // handed their lines over; then, at most drain_ms, until the writer wrote them.
    static void WriteOutAll(int wait_ms, int drain_ms);

private:
    void WriteFitting(const char* data, std::size_t size) {
        if (!counted_) BecameUnwritten();
        char* out = buffer_.get() + used_;
        platform::PrefetchForWriting(out);
        platform::CopyShort(out, data, size);  // a tag or a line; the library's copy for more
        used_ += size;
    }
    void WriteWhenFull(const char* data, std::size_t size);
    void WriteOutUpTo(std::size_t end);
    void BecameUnwritten();
    void BecameWritten();

    // Large, because a retrieval records every byte it sends: a small buffer makes
    // the transcript cost more than the transfer itself. Only touched pages take memory.
    static constexpr std::size_t kBufferSize = 262144;
    bool recording_ = TranscriptFile::Instance().IsOn();
    // Without it (memory ran out) the session must not start: see HasBuffer.
    std::unique_ptr<char[]> buffer_{recording_ ? new (std::nothrow) char[kBufferSize] : nullptr};
    std::size_t used_ = 0;
    std::size_t sent_ = 0;  // bytes before this were handed to the network
    bool counted_ = false;  // counted among the sessions with unwritten lines
};
