// The transcript of every dialogue (transcript_file, pop3_report.txt unless
// settings.inf names another): one file for the process, private to its owner,
// written in whole lines, bounded in size with one older generation kept; and
// the buffer through which one session writes to it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/settings.h"
#include "platform/file.h"
#include "platform/memory_ops.h"

// The older generation's name: ".old" before the extension of name, or after a
// name that has none ("pop3_report.txt" -> "pop3_report.old.txt", "s1" ->
// "s1.old"). A leading dot begins no extension (".log" -> ".log.old"). out
// must hold strlen(name) + 5 bytes.
void OlderGenerationName(const char* name, char* out, std::size_t size);

// Nothing is written before StartServing: a run that never serves leaves the
// transcript as it found it.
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
    // generation; a new bound applies to the next write.
    void ApplySettings(const Settings& settings);
    // Whether sessions made now record their lines at all.
    bool IsOn() const { return on_.load(std::memory_order_relaxed); }
    // Appends one session's whole lines as one piece. False when it could not.
    bool Append(const char* data, std::size_t size, bool reserve_ahead);

private:
    static constexpr std::size_t kNameSize = kSettingTextSize;
    static constexpr std::size_t kOldNameSize = kNameSize + 4;  // ".old"

    void TakeSettings(const Settings& settings);
    void MakeExistingFileOlder();
    void BeginNewFileIfFull(std::size_t size);

    std::mutex Lock;
    platform::PrivateAppendFile File;
    long long MaxBytes = 1LL << 30;
    std::atomic<bool> on_{false};
    char name_[kNameSize] = {};
    char old_name_[kOldNameSize] = {};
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

    // Whether `size` bytes fit in text form (every LF stored as CR LF) as they stand.
    bool HasRoomFor(std::size_t size) const { return !recording_ || 2 * size <= kBufferSize - used_; }
    // Appends in text form; the caller made room (HasRoomFor, else WriteOut).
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
    // Asks every session to write out and waits, at most wait_ms, until they have.
    static void WriteOutAll(int wait_ms);

private:
    void WriteFitting(const char* data, std::size_t size) {
        if (!counted_) BecameUnwritten();
        char* out = buffer_.get() + used_;
        platform::PrefetchForWriting(out);
        const char* end = data + size;
        while (data < end) {
            const char* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            std::size_t run = static_cast<std::size_t>((feed != nullptr ? feed : end) - data);
            platform::CopyShort(out, data, run);
            out += run;
            data += run;
            if (feed == nullptr) break;
            out[0] = '\r';
            out[1] = '\n';
            out += 2;
            ++data;
        }
        used_ = static_cast<std::size_t>(out - buffer_.get());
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
    std::size_t sent_ = 0;   // bytes before this were handed to the network
    bool long_run_ = false;  // a full buffer was written: more will follow soon
    bool counted_ = false;   // counted among the sessions with unwritten lines
};
