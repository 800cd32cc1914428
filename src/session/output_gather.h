// Outgoing bytes of one session gathered into few, full writes. The buffer is
// taken at the first reply that is gathered, so a session that only logs in holds none.
#pragma once
#include <cstddef>
#include <memory>

#include "base/limits.h"
#include "platform/tls.h"

class OutputGather {
public:
    // Whether `length` more bytes fit beside the gathered ones; else Flush first.
    bool Fits(std::size_t length) const { return used_ + length <= limits::kSendBlock; }
    // Adds bytes that fit; false when the buffer could not be had (nothing added).
    bool Keep(const char* data, std::size_t length);
    // Where `length` bytes that fit may be written in place, then counted with
    // Added; nullptr when the buffer could not be had.
    char* Room(std::size_t length);
    void Added(std::size_t length) { used_ += length; }
    // Writes everything gathered; false when the write failed.
    bool Flush(platform::Stream& stream);
    bool Empty() const { return used_ == 0; }
    std::size_t Used() const { return used_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};
