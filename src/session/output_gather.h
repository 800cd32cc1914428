// Outgoing bytes of one session gathered into few, full writes. The buffer is
// taken at the first reply that is gathered, so a session that only logs in holds none.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/tls.h"

class OutputGather {
public:
    enum class Outcome { Kept, SentEarlier, Failed, NoMemory };
    // Adds bytes; writes the gathered ones first when they would not fit
    // (SentEarlier: all bytes before these went out; Failed: that write failed).
    // NoMemory: the buffer could not be had; nothing was added or written.
    Outcome Add(platform::Stream& stream, const char* data, std::size_t length);
    // Writes everything gathered; false when the write failed.
    bool Flush(platform::Stream& stream);
    bool Empty() const { return used_ == 0; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};
