// conf.inf reader: any file content. LoadConfig reads conf.inf from the working
// directory, so the fuzzer works in a scratch directory of its own.
//
// Properties: no crash or memory fault; the text fields are NUL-terminated within
// their arrays and hold no configuration white space; a non-empty word is a run
// of bytes that occurs in the file; conf.inf itself is left as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scratch.h"
#include "base/server_config.h"

namespace {

bool IsConfigSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void CheckWord(const char* name, const char* field, std::size_t size, std::string_view file) {
    const void* end = std::memchr(field, '\0', size);
    if (end == nullptr) fuzzing::Fail("field not terminated within its array", name);
    std::string_view word(field, static_cast<const char*>(end) - field);
    for (char c : word) {
        if (IsConfigSpace(c)) fuzzing::Fail("white space inside a word", name);
    }
    if (!word.empty() && file.find(word) == std::string_view::npos)
        fuzzing::Fail("word not taken from the file", std::string(name) + ": " + fuzzing::Printable(std::string(word)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string directory = fuzzing::MakeScratchDirectory("config", true);
    std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzzing::WriteFile("conf.inf", data, size);

    ServerConfig config;
    config.LoadConfig();

    CheckWord("DomainName", config.DomainName, sizeof config.DomainName, file);
    CheckWord("IpAddress", config.IpAddress, sizeof config.IpAddress, file);
    if (std::memchr(config.MainPath, '\0', sizeof config.MainPath) == nullptr) fuzzing::Fail("MainPath not terminated");
    if (directory != config.MainPath) fuzzing::Fail("MainPath is not the working directory", config.MainPath);
    if (config.is_open()) fuzzing::Fail("conf.inf left open");

    std::string after;
    if (!fuzzing::ReadFile("conf.inf", &after) || after != file)
        fuzzing::Fail("conf.inf changed by reading it", fuzzing::Printable(after));
    return 0;
}
