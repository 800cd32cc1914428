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
    // Writes everything gathered; false when the write failed.
    bool Flush(platform::Stream& stream);
    bool Empty() const { return used_ == 0; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};
