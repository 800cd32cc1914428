// The rows of a maildrop past the table's ten: the mailbox directory once, and per
// message only its file name, size and deletion mark, allocated as they come.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/growable_array.h"
#include "base/limits.h"

class MessageOverflow {
public:
    // Starts with no rows, for files in `directory`, which ends with the separator.
    // False when the directory leaves no room for a name.
    bool Start(const char* directory);
    // False, with nothing added, when memory runs out or the path would be too long.
    bool Append(const char* name, std::int64_t size);
    // False when memory runs out; this one is then empty.
    bool CopyFrom(const MessageOverflow& other);

    int Count() const { return static_cast<int>(rows_.Size()); }
    const char* NameOf(int i) const { return names_.Data() + rows_[Index(i)].NameOffset; }
    std::int64_t SizeOf(int i) const { return rows_[Index(i)].Size; }
    bool IsDeleted(int i) const { return rows_[Index(i)].Deleted != 0; }
    void SetDeleted(int i, bool deleted) { rows_[Index(i)].Deleted = deleted ? 1 : 0; }
    // Writes the file's full path to path[limits::kPathSize].
    void FormPath(int i, char* path) const;

private:
    struct Row {
        std::int64_t Size;
        std::uint32_t NameOffset;  // into names_, NUL-terminated there
        unsigned char Deleted;
    };
    static std::size_t Index(int i) { return static_cast<std::size_t>(i); }

    char directory_[limits::kPathSize] = {};
    std::size_t directory_length_ = 0;
    GrowableArray<char> names_;
    GrowableArray<Row> rows_;
};
