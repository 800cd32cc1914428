// Reading conf.inf: four settings, each the first word or number of the next
// line that is not blank, the rest of each line dropped.
#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "base/c_number.h"
#include "base/server_config.h"
#include "base/white_space.h"

namespace {

constexpr const char* kConfigFile = "conf.inf";
constexpr const char* kTranscriptFile = "pop3_report.txt";

}  // namespace

void ServerConfig::LoadConfig() {
    // Opening for appending creates a missing file; a file we may only read is
    // still opened for reading.
    open(kConfigFile, std::ios::in | std::ios::app | std::ios::binary);
    if (!is_open()) open(kConfigFile, std::ios::in | std::ios::binary);
    ReadWord(DomainName, sizeof DomainName);
    SkipRestOfLine();
    ReadWord(IpAddress, sizeof IpAddress);
    SkipRestOfLine();
    ReadNumber(&Port);
    SkipRestOfLine();
    ReadNumber(&EchoDialogue);
    SkipRestOfLine();
    close();
    clear();
    TakeWorkingDirectory();
    platform::TruncateFile(kTranscriptFile);
}

void ServerConfig::TakeWorkingDirectory() {
    if (platform::CurrentDirectory(MainPath, sizeof MainPath)) return;
    MainPath[0] = '\0';
    platform::WriteOut("Current path was not found.\n");
    platform::FlushOut();
    platform::WaitForKey();
}

// Reads one character as a text stream does: CR LF is a single LF.
int ServerConfig::GetTextChar() {
    int c = get();
    if (c == '\r' && peek() == '\n') c = get();
    return good() || c != EOF ? c : EOF;
}

// Passes over white space; false when the end of the file comes first.
bool ServerConfig::SkipWhiteSpace() {
    while (good()) {
        int c = peek();
        if (c == EOF) return false;
        if (!IsWhiteSpace(c)) return true;
        get();
    }
    return false;
}

bool ServerConfig::ReadWord(char* field, std::size_t size) {
    if (!SkipWhiteSpace()) return false;
    std::size_t kept = 0;
    for (int c = peek(); c != EOF && !IsWhiteSpace(c); c = peek()) {
        get();
        if (kept + 1 < size) field[kept++] = static_cast<char>(c);
    }
    field[kept] = '\0';
    return true;
}

bool ServerConfig::ReadNumber(std::int32_t* field) {
    if (!SkipWhiteSpace()) return false;
    CNumberReader number;
    for (int c = peek(); c != EOF && number.Accept(static_cast<char>(c)); c = peek()) get();
    *field = number.Value();
    if (number.HasDigits()) return true;
    setstate(std::ios::failbit);  // a number without digits ends the reading for good
    return false;
}

void ServerConfig::SkipRestOfLine() {
    for (std::size_t dropped = 0; good() && dropped < limits::kMaxSkippedChars; ++dropped) {
        int c = GetTextChar();
        if (c == EOF || c == '\n') return;
    }
}
