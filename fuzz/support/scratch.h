// Helpers shared by the fuzzers: a private scratch directory, files in it, and
// a quiet standard output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// What platform::EndProcess throws in the fuzzing builds.
struct ProcessEnded {
    int Status;
};

// Creates a fresh directory under $TMPDIR (or /tmp), removed when the process
// exits (one per process), sends standard output to
// /dev/null (the server's console lines would only slow the fuzzer down) and
// gives the directory's absolute path. With enter set, it also becomes the
// working directory. Aborts on failure.
std::string MakeScratchDirectory(const char* tag, bool enter);

// Writes exactly the bytes; aborts on failure.
void WriteFile(const std::string& path, const void* data, std::size_t size);
void WriteFile(const std::string& path, const std::string& text);
// The whole file, or nullptr-equivalent false when it cannot be read.
bool ReadFile(const std::string& path, std::string* text);

// Prints the message to standard error and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const std::string& detail = std::string());

// Bytes shown with control characters escaped, for failure messages.
std::string Printable(const std::string& bytes, std::size_t limit = 400);

}  // namespace fuzzing
