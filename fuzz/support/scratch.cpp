// Scratch directories and small file helpers for the fuzzers.
#include "scratch.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fuzzing {
namespace {

// The string is never deleted, so RemoveScratch can still read it at process exit, whatever the
// order of static destruction.
std::string& ScratchToRemove() {
    static std::string* path = new std::string;
    return *path;
}

// Every fuzzing process (libFuzzer's -fork starts many) leaves nothing behind.
void RemoveScratch() {
    // With an error code, remove_all reports a failure instead of throwing; an exception leaving
    // an exit handler would terminate the process.
    std::error_code ignored;
    if (!ScratchToRemove().empty()) std::filesystem::remove_all(ScratchToRemove(), ignored);
}

}  // namespace

std::string MakeScratchDirectory(const char* tag, bool enter) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pop3fuzz-" + tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on pattern is the real path.
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed", pattern);
    ScratchToRemove() = pattern;
    std::atexit(RemoveScratch);
    if (enter && chdir(pattern.c_str()) != 0) Fail("chdir failed", pattern);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        // Buffered text must go out before dup2, or it would end up in /dev/null too.
        std::fflush(stdout);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    return pattern;
}

void WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("cannot write", path);
    if (size > 0 && std::fwrite(data, 1, size, file) != size) Fail("short write", path);
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    if (std::fclose(file) != 0) Fail("cannot close", path);
}

void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, text.data(), text.size()); }

bool ReadFile(const std::string& path, std::string* text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    text->clear();
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) text->append(block, got);
    std::fclose(file);
    return true;
}

// Uses standard error because MakeScratchDirectory silences standard output. abort runs no exit
// handlers, so the scratch directory stays.
void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "FUZZ PROPERTY FAILED: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// The limit counts input bytes, not output: each may become four characters, as CR becomes \x0D.
// Backslash is escaped too, so literal text cannot pass for an escape.
std::string Printable(const std::string& bytes, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

}  // namespace fuzzing
