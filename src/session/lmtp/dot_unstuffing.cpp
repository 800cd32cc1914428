// The data-line state machine: where a line starts, whether it began with a dot,
// and whether that dot is the whole line.
#include "session/lmtp/dot_unstuffing.h"

#include <cstring>

DotUnstuffing::Piece DotUnstuffing::Next(const char* data, std::size_t size) {
    const char* at = data;
    const char* end = data + size;
    auto taken = [&](const char* upto) { return static_cast<std::size_t>(upto - data); };
    while (at < end) {
        switch (line_) {
            case Line::Start:
                line_ = *at == '.' ? Line::AfterDot : Line::Inside;
                if (*at == '.') ++at;
                break;
            case Line::AfterDot:
            case Line::AfterDotCr:
                if (*at == '\n') {
                    line_ = Line::Start;
                    return Piece{nullptr, 0, taken(at + 1), true};
                }
                if (line_ == Line::AfterDotCr) {
                    line_ = Line::Inside;
                    return Piece{"\r", 1, taken(at), false};  // a CR that ended no line is message text
                }
                if (*at == '\r') {
                    ++at;
                    line_ = Line::AfterDotCr;
                } else {
                    line_ = Line::Inside;
                }
                break;
            case Line::Inside: {
                const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
                const char* stop = feed != nullptr ? static_cast<const char*>(feed) + 1 : end;
                if (feed != nullptr) line_ = Line::Start;
                return Piece{at, static_cast<std::size_t>(stop - at), taken(stop), false};
            }
        }
    }
    return Piece{nullptr, 0, size, false};
}
