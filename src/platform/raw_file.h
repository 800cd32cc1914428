// The operating system's own file calls, beneath the portable file classes of
// file.h. A file is an int: -1 is "no file". Used only inside the platform layer.
#pragma once
#include <cstddef>

namespace platform::raw {

// For reading; creates an empty file first when asked to and it is missing.
int OpenForReading(const char* path, bool create_if_missing);
// For appending: every write goes to the current end of the file as one piece.
int OpenForAppending(const char* path);
// Created or emptied; owner_only makes it readable by its owner alone.
int OpenEmptied(const char* path, bool owner_only);
// >0 bytes read, 0 at the end, -1 on failure.
long Read(int file, char* buffer, std::size_t size);
bool WriteAll(int file, const char* data, std::size_t size);
bool Close(int file);

}  // namespace platform::raw
