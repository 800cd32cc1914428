// LineSplitter.
#include "session/pop3/line_splitter.h"

#include <cstring>

std::size_t LineSplitter::LineLengthFrom(std::size_t from) const {
    std::size_t available = end_ - from;
    std::size_t window = available < limits::kMaxLine ? available : limits::kMaxLine;
    const void* feed = std::memchr(bytes_ + from, '\n', window);
    if (feed != nullptr) return static_cast<const char*>(feed) - (bytes_ + from) + 1;
    return available >= limits::kMaxLine ? limits::kMaxLine : 0;
}

std::size_t LineSplitter::CompleteLineLength() const { return LineLengthFrom(start_); }

bool LineSplitter::HasTwoCompleteLines() const {
    std::size_t first = LineLengthFrom(start_);
    return first > 0 && LineLengthFrom(start_ + first) > 0;
}

const char* LineSplitter::TakeLine(std::size_t length) {
    const char* line = bytes_ + start_;
    start_ += length;
    return line;
}

char* LineSplitter::Space(std::size_t* room) {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0 && end_ == sizeof bytes_) {
        std::memmove(bytes_, bytes_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    *room = sizeof bytes_ - end_;
    return bytes_ + end_;
}
