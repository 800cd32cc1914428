// PieceQueue.
#include "base/piece_queue.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// A piece that does not end its last line still counts it.
std::uint64_t LinesIn(const char* data, std::size_t size) {
    std::uint64_t lines = 0;
    const char* end = data + size;
    for (const char* at = data; at < end; ++at) {
        at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (at == nullptr) break;
        ++lines;
    }
    return data[size - 1] == '\n' ? lines : lines + 1;
}

}  // namespace

bool PieceQueue::Push(const char* data, std::size_t size) {
    if (size == 0) return true;
    std::lock_guard<std::mutex> hold(lock_);
    char* place = ring_ ? PlaceFor(size) : nullptr;
    if (place == nullptr) {
        Drop(data, size);
        return false;
    }
    std::memcpy(place, data, size);
    bool was_empty = used_ == 0;
    used_ += size;
    // The reader waits without end for a first piece, and then for write_bytes.
    if (was_empty || (used_ >= write_bytes_ && used_ - size < write_bytes_)) filled_.notify_one();
    return true;
}

bool PieceQueue::Reserve() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ring_) ring_.reset(new (std::nothrow) char[capacity_]);
    return ring_ != nullptr;
}

// At the tail, or at the ring's start once the space before the ring's end is
// too short or the tail is past the working end; nullptr when the piece fits
// nowhere whole.
char* PieceQueue::PlaceFor(std::size_t size) {
    std::size_t at;
    bool fits_at_end = capacity_ - tail_ >= size;
    if (wrapped_) {
        if (head_ - tail_ < size) return nullptr;
        at = tail_;
    } else if (fits_at_end && (tail_ < working_end_ || head_ < size)) {
        at = tail_;
    } else if (head_ >= size) {
        wrap_ = tail_;
        wrapped_ = true;
        at = 0;
    } else {
        return nullptr;
    }
    tail_ = at + size;
    return ring_.get() + at;
}

void PieceQueue::Drop(const char* data, std::size_t size) {
    std::uint64_t lines = LinesIn(data, size);
    dropped_ += lines;
    dropped_total_.fetch_add(lines, std::memory_order_relaxed);
    filled_.notify_one();  // the count is news for the reader as well
}

PieceQueue::Span PieceQueue::Take() {
    std::unique_lock<std::mutex> hold(lock_);
    filled_.wait(hold, [this] { return used_ > 0 || dropped_ > 0 || woken_; });
    filled_.wait_for(hold, std::chrono::milliseconds(gather_ms_), [this] { return Urgent(); });
    woken_ = false;
    taken_ = true;
    Span span{ring_.get() + head_, 0, dropped_, released_};
    dropped_ = 0;
    if (used_ > 0) span.Size = (wrapped_ ? wrap_ : tail_) - head_;
    return span;
}

void PieceQueue::Release(const Span& span) {
    std::lock_guard<std::mutex> hold(lock_);
    head_ += span.Size;
    used_ -= span.Size;
    released_ += span.Size;
    if (wrapped_ && head_ == wrap_) {
        head_ = 0;
        wrapped_ = false;
    }
    // Empty, the ring starts over: a queue that keeps up touches only its first pages.
    if (used_ == 0) head_ = tail_ = 0, wrapped_ = false;
    taken_ = false;
    drained_.notify_all();
}

std::uint64_t PieceQueue::PushedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return released_ + used_;
}

void PieceQueue::Wake() {
    std::lock_guard<std::mutex> hold(lock_);
    woken_ = true;
    filled_.notify_one();
}

bool PieceQueue::WaitUntilWritten(int wait_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    if (IsIdle()) return true;
    woken_ = true;
    filled_.notify_one();
    return drained_.wait_for(hold, std::chrono::milliseconds(wait_ms), [this] { return IsIdle(); });
}

void PieceQueue::FreeStorageWhenEmpty() {
    std::lock_guard<std::mutex> hold(lock_);
    if (used_ == 0 && !taken_) ring_.reset();
}
