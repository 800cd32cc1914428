// Reading conf.inf: four settings, each the first word or number of the next
// line that is not blank, the rest of each line dropped.
#include <cstring>

#include "platform/console.h"
#include "platform/fs.h"
#include "base/server_config.h"
#include "base/word_reader.h"

namespace {

// conf.inf as a source for the word reader. Once the stream has failed (a number
// without digits) nothing more is read from it.
struct StreamSource {
    std::istream& Stream;
    int Peek() {
        if (!Stream.good()) return kEndOfText;
        int c = Stream.peek();
        return c == std::istream::traits_type::eof() ? kEndOfText : c;
    }
    void Advance() { Stream.get(); }
};

}  // namespace

void ServerConfig::LoadConfig() {
    // Opening for appending creates a missing file; a file we may only read is
    // still opened for reading.
    open(limits::kConfigFile, std::ios::in | std::ios::app | std::ios::binary);
    if (!is_open()) open(limits::kConfigFile, std::ios::in | std::ios::binary);
    ReadSettingWord(DomainName, sizeof DomainName);
    SkipRestOfLine();
    ReadSettingWord(IpAddress, sizeof IpAddress);
    SkipRestOfLine();
    ReadSettingNumber(&Port);
    SkipRestOfLine();
    ReadSettingNumber(&EchoDialogue);
    SkipRestOfLine();
    close();
    clear();
    TakeWorkingDirectory();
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

void ServerConfig::ReadSettingWord(char* field, std::size_t size) {
    StreamSource source{*this};
    ReadWord(source, field, size);
}

void ServerConfig::ReadSettingNumber(std::int32_t* field) {
    StreamSource source{*this};
    bool has_digits = false;
    if (!ReadCNumber(source, field, &has_digits)) return;
    if (!has_digits) setstate(std::ios::failbit);  // a number without digits ends the reading for good
}

void ServerConfig::SkipRestOfLine() {
    for (std::size_t dropped = 0; good() && dropped < limits::kMaxSkippedChars; ++dropped) {
        int c = GetTextChar();
        if (c == EOF || c == '\n') return;
    }
}
