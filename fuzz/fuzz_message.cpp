// Retrieval framing: any message file, sent whole (RETR) and as TOP with a few
// body lines.
//
// Property: un-stuffing what is sent (split at CR LF, the line "." ends the text,
// a line beginning with ".." loses its first dot) gives back the file's lines,
// every line ended by CR LF. A file line ends at LF or CR LF; a CR anywhere else
// is data; a last line without a line end is still a line. For TOP n, the lines
// sent are the header lines, the empty line after them and n further lines.
// Every piece fits the session's reply buffer, and nothing follows the end mark.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scratch.h"
#include "session/pop3/message_reader.h"

namespace {

// The file's lines, line ends removed; an empty file is sent as one empty line.
std::vector<std::string> FileLines(const std::string& file) {
    std::vector<std::string> lines;
    if (file.empty()) return {std::string()};
    std::size_t from = 0;
    while (from < file.size()) {
        std::size_t feed = file.find('\n', from);
        if (feed == std::string::npos) {
            lines.push_back(file.substr(from));
            break;
        }
        std::string line = file.substr(from, feed - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        from = feed + 1;
    }
    return lines;
}

// Runs the reader to the end mark and un-stuffs what it sent.
std::vector<std::string> Retrieve(const std::string& path, std::int64_t body_lines) {
    MessageReader reader;
    if (reader.Open(path.c_str(), body_lines) != MessageReader::Opening::kOpened)
        fuzzing::Fail("the message file did not open", path);
    std::string sent;
    bool finished = false;
    // The piece buffer of the session; more room than a piece may use, so an
    // overlong piece is caught by the length check and not by the sanitizer.
    char out[256];
    for (std::size_t steps = 0; !finished; ++steps) {
        std::size_t length = reader.NextPiece(out, &finished);
        if (length > 130) fuzzing::Fail("piece longer than 127 bytes, a dot and CR LF", std::to_string(length));
        if (length == 0) fuzzing::Fail("empty piece");
        if (steps > 10'000'000) fuzzing::Fail("the text never ends");
        sent.append(out, length);
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        std::size_t feed = sent.find('\n', from);
        if (feed == std::string::npos) fuzzing::Fail("text does not end with the line \".\"", fuzzing::Printable(sent));
        if (feed == from || sent[feed - 1] != '\r')
            fuzzing::Fail("line feed without carriage return", fuzzing::Printable(sent));
        std::string line = sent.substr(from, feed - 1 - from);
        from = feed + 1;
        if (line == ".") break;
        if (!line.empty() && line[0] == '.') {
            if (line.size() < 2 || line[1] != '.')
                fuzzing::Fail("line beginning with a dot not stuffed", fuzzing::Printable(line));
            line.erase(0, 1);
        }
        lines.push_back(line);
    }
    if (from != sent.size()) fuzzing::Fail("bytes after the end mark", fuzzing::Printable(sent.substr(from)));
    return lines;
}

void Expect(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
    if (got == want) return;
    std::string detail = std::string(what) + ": " + std::to_string(got.size()) + " lines sent, " +
                         std::to_string(want.size()) + " expected";
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            detail += "\nfirst difference at line " + std::to_string(i) + ":\n sent " + fuzzing::Printable(got[i]) +
                      "\n want " + fuzzing::Printable(want[i]);
            break;
        }
    }
    fuzzing::Fail("retrieved text differs from the file", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzing::MakeScratchDirectory("message", false) + "/message";
    std::string file(reinterpret_cast<const char*>(data), size);
    fuzzing::WriteFile(path, file);
    std::vector<std::string> lines = FileLines(file);

    Expect(Retrieve(path, -1), lines, "RETR");

    std::size_t header_end = 0;
    while (header_end < lines.size() && !lines[header_end].empty()) ++header_end;
    for (std::int64_t body : {0, 2}) {
        std::size_t keep = header_end < lines.size() ? header_end + 1 + static_cast<std::size_t>(body) : lines.size();
        if (keep > lines.size()) keep = lines.size();
        Expect(Retrieve(path, body), std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(keep)),
               body == 0 ? "TOP 0" : "TOP 2");
    }
    return 0;
}
