// A bounded queue of byte pieces between many writers and one reader that
// writes them out: a piece is taken in whole or dropped in whole, never waits
// for the reader, and what was dropped is counted in lines.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// The bytes live in one ring of capacity bytes, allocated by Reserve (a queue
// nobody uses costs no memory, and a piece never waits for an allocation that
// may fail) and given back by FreeStorageWhenEmpty.
// A piece is never split by the ring's end: the space left there is skipped, so
// that every span the reader takes is a run of whole pieces in the order they came.
class PieceQueue {
public:
    // The reader is woken once write_bytes are queued, or gather_ms after the
    // first piece that found the queue empty: few large writes, not one per piece.
    PieceQueue(std::size_t capacity, std::size_t write_bytes, int gather_ms)
        : capacity_(capacity), write_bytes_(write_bytes), gather_ms_(gather_ms),
          working_end_(capacity / 4 < write_bytes ? capacity : 4 * write_bytes) {}
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    // Allocates the ring unless it is there; false when memory ran out.
    bool Reserve();
    // Copies the piece in, or drops and counts it when it does not fit (or there
    // is no ring). Never waits for the reader. False when dropped.
    bool Push(const char* data, std::size_t size);

    // Whole pieces in order (Size 0: none), and the lines dropped since the last
    // Take. The bytes stay put until Release, while further pieces come in.
    struct Span {
        const char* Data;
        std::size_t Size;
        std::uint64_t DroppedLines;
        std::uint64_t Position;  // bytes pushed before Data
    };
    // Waits until there is something to take and write_bytes were queued, or the
    // gathering time passed, or Wake was called.
    Span Take();
    // The span taken last has been written: its space is free again.
    void Release(const Span& span);
    // Ends the reader's wait in Take, with nothing, e.g. when it has other work.
    void Wake();
    // Wakes the reader and waits at most wait_ms until it has released everything
    // pushed and taken every drop count; false when the time ran out first.
    bool WaitUntilWritten(int wait_ms);
    // Gives the ring's memory back when nothing is queued; the next Push takes it again.
    void FreeStorageWhenEmpty();

    // Bytes pushed so far: a mark that a Span's Position can be held against.
    std::uint64_t PushedBytes();
    // Every line dropped since the queue was made.
    std::uint64_t DroppedLines() const { return dropped_total_.load(std::memory_order_relaxed); }

private:
    char* PlaceFor(std::size_t size);
    bool IsIdle() const { return used_ == 0 && dropped_ == 0 && !taken_; }
    void Drop(const char* data, std::size_t size);

    bool Urgent() const { return used_ >= write_bytes_ || dropped_ > 0 || woken_; }

    const std::size_t capacity_;
    const std::size_t write_bytes_;
    const int gather_ms_;
    // Past this, a piece goes back to the ring's start once the reader has freed
    // it: a reader that keeps up then keeps every piece on the same few pages,
    // and the rest of the ring is touched only while it falls behind.
    const std::size_t working_end_;
    std::mutex lock_;
    std::condition_variable filled_;
    std::condition_variable drained_;
    std::unique_ptr<char[]> ring_;
    std::size_t head_ = 0;  // the oldest byte not yet released
    std::size_t tail_ = 0;  // where the next piece goes
    std::size_t wrap_ = 0;  // while wrapped: the end of the pieces before the ring's end
    bool wrapped_ = false;  // the pieces run from head_ to wrap_, then from 0 to tail_
    std::size_t used_ = 0;  // bytes queued, the skipped space at the end not counted
    std::uint64_t dropped_ = 0;
    std::uint64_t released_ = 0;  // bytes released since the queue was made
    bool taken_ = false;          // a span is out with the reader
    bool woken_ = false;
    std::atomic<std::uint64_t> dropped_total_{0};
};
