// The rows of a maildrop past the table's ten.
#include "base/message_overflow.h"

#include <cstring>

// Packs the file names end to end in one character array, each with its NUL, while a row holds
// only an offset, so growth of the array leaves rows valid. Start has to come first: it sets the
// directory whose length Append counts and which FormPath puts before the name.
bool MessageOverflow::Start(const char* directory) {
    names_.Release();
    rows_.Release();
    directory_length_ = std::strlen(directory);
    if (directory_length_ >= limits::kMaxPath) {
        directory_length_ = 0;
        directory_[0] = '\0';
        return false;
    }
    std::memcpy(directory_, directory, directory_length_ + 1);
    return true;
}

bool MessageOverflow::Append(const char* name, std::int64_t size) {
    std::size_t length = std::strlen(name);
    std::size_t offset = names_.Size();
    if (directory_length_ + length > limits::kMaxPath || offset + length + 1 > UINT32_MAX) return false;
    // Room for the row is reserved before the name goes in, so a failure here leaves no name
    // without a row.
    if (!rows_.Reserve(rows_.Size() + 1) || !names_.Append(name, length + 1)) return false;
    rows_.Append(Row{size, static_cast<std::uint32_t>(offset), 0});
    return true;
}

bool MessageOverflow::CopyFrom(const MessageOverflow& other) {
    if (this == &other) return true;
    Start(other.directory_);
    if (names_.Append(other.names_.Data(), other.names_.Size()) && rows_.Append(other.rows_.Data(), other.rows_.Size()))
        return true;
    names_.Release();
    rows_.Release();
    return false;
}

void MessageOverflow::FormPath(int i, char* path) const {
    const char* name = NameOf(i);
    std::size_t length = std::strlen(name);
    std::memcpy(path, directory_, directory_length_);
    std::memcpy(path + directory_length_, name, length + 1);
}
