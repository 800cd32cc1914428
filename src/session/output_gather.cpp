// OutputGather.
#include "session/output_gather.h"

#include <cstring>
#include <new>

#include "platform/memory_ops.h"
#include "base/limits.h"

bool OutputGather::Keep(const char* data, std::size_t length) {
    char* room = Room(length);
    if (room == nullptr) return false;
    platform::CopyShort(room, data, length);
    used_ += length;
    return true;
}

char* OutputGather::Room(std::size_t) {
    // Taken at the first multi-line reply and kept: one fresh block per flush would
    // cost page faults on every one. Nothing is gathered before it is there.
    if (!buffer_) buffer_.reset(new (std::nothrow) char[limits::kSendBlock]);
    if (!buffer_) return nullptr;
    platform::PrefetchForWriting(buffer_.get() + used_);
    return buffer_.get() + used_;
}

bool OutputGather::Flush(platform::Stream& stream) {
    if (used_ == 0) return true;
    bool sent = stream.SendAll(buffer_.get(), used_);
    used_ = 0;
    return sent;
}
