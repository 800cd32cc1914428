// pop3-settings-docs: writes the documents that list every setting from the
// settings table itself, so that they cannot drift from the program. A build
// tool, never installed.
//
//   pop3-settings-docs manual TEMPLATE OUTPUT        the manual page
//   pop3-settings-docs settings-inf TEMPLATE OUTPUT  the packaged settings.inf
//   pop3-settings-docs check-readme README           the README's table is whole
//
// A template is copied line by line; its line "@SETTINGS@" becomes the list.
// A settings.inf template may set some settings itself (each with a comment
// saying why): they are checked as the server checks them, and the list holds
// every other setting, commented out at its default. Exit status 1, with one
// line on standard error, on any fault; no output file is left behind then.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/settings.h"

namespace {

constexpr const char* kMarker = "@SETTINGS@";

SettingId IdAt(int index) { return static_cast<SettingId>(index); }
constexpr int kSettingCount = static_cast<int>(SettingId::Count);

bool Fail(const std::string& why) {
    std::fprintf(stderr, "pop3-settings-docs: %s\n", why.c_str());
    return false;
}

// Every row must say what it does, in one line of its own.
bool CheckDescriptions() {
    for (int i = 0; i < kSettingCount; ++i) {
        const char* text = Settings::DescriptionOf(IdAt(i));
        if (text == nullptr || *text == '\0' || std::strchr(text, '\n') != nullptr)
            return Fail(std::string("the setting ") + Settings::NameOf(IdAt(i)) + " has no one-line description");
    }
    return true;
}

std::string DefaultOf(SettingId id) {
    static const Settings defaults;
    char value[kSettingTextSize];
    defaults.FormatValue(id, value, sizeof value);
    return value;
}

std::string RangeOf(SettingId id) {
    char range[256];
    Settings::FormatRange(id, range, sizeof range);
    return range;
}

// Text as roff takes it on a text line or as a macro argument: backslashes
// escaped, a dash between digits as an en dash, a leading dot or quote neutral.
// With breakable, a line may break after each colon: a list of cipher suites
// is one word longer than the page is wide.
std::string Roff(const std::string& text, bool breakable = false) {
    std::string out = "\\&";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digits_around = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                             std::isdigit(static_cast<unsigned char>(text[i + 1]));
        if (c == '\\') out += "\\e";
        else if (c == '-' && digits_around) out += "\\(en";
        else if (c == '"') out += "\\(dq";
        else if (c == ':' && breakable) out += ":\\:";
        else out += c;
    }
    return out;
}

// mdoc: a tag list, the name and its default as the tag, then what it does
// and the values it takes.
// Not adjusted: a long default breaks at its colons into a ragged line that
// adjusting could not fill.
std::string ManualList() {
    std::string out = ".na\n.Bl -tag -width Ds\n";
    for (int i = 0; i < kSettingCount; ++i) {
        SettingId id = IdAt(i);
        std::string value = DefaultOf(id);
        out += std::string(".It Cm ") + Settings::NameOf(id) + " No =";
        if (!value.empty()) out += " Li " + Roff(value, true);
        out += "\n" + Roff(Settings::DescriptionOf(id)) + "\n";
        out += Roff("Values: " + RangeOf(id) + (value.empty() ? "; empty by default." : ".")) + "\n";
    }
    return out + ".El\n.ad\n";
}

// settings.inf: every setting the template leaves alone, as a comment on what
// it does and the values it takes above its line at the default, commented out.
std::string SettingsInfList(const Settings& set_by_template) {
    std::string out;
    for (int i = 0; i < kSettingCount; ++i) {
        SettingId id = IdAt(i);
        if (set_by_template.Source(id) != SettingSource::Default) continue;
        std::string value = DefaultOf(id);
        if (!out.empty()) out += "\n";
        out += std::string("# ") + Settings::DescriptionOf(id) + "\n";
        out += "# Values: " + RangeOf(id) + (value.empty() ? "; empty by default." : ".") + "\n";
        out += std::string("#") + Settings::NameOf(id) + " =" + (value.empty() ? "" : " " + value) + "\n";
    }
    return out;
}

bool ReadFile(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(std::string("cannot read ") + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

// The template with its marker line replaced; exactly one marker line is required.
bool Fill(const std::string& templ, const std::string& list, std::string* out) {
    std::istringstream lines(templ);
    std::string line;
    int markers = 0;
    while (std::getline(lines, line)) {
        if (line == kMarker) {
            *out += list;
            ++markers;
        } else {
            *out += line + "\n";
        }
    }
    if (markers != 1) return Fail(std::string("the template must hold one line ") + kMarker);
    return true;
}

bool WriteFile(const char* path, const std::string& text) {
    std::string temporary = std::string(path) + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return Fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path) != 0) return Fail(std::string("cannot write ") + path);
    return true;
}

struct TemplateErrors {
    std::string first;
};

void CollectError(void* context, int line_number, const char* text) {
    auto* errors = static_cast<TemplateErrors*>(context);
    if (errors->first.empty()) errors->first = "line " + std::to_string(line_number) + ": " + text;
}

bool WriteManual(const char* template_path, const char* output_path) {
    std::string templ, out;
    return ReadFile(template_path, &templ) && Fill(templ, ManualList(), &out) && WriteFile(output_path, out);
}

bool WriteSettingsInf(const char* template_path, const char* output_path) {
    std::string templ, out;
    if (!ReadFile(template_path, &templ)) return false;
    // The marker is read as a blank line, so that line numbers stay the template's.
    std::string settings_lines = templ;
    for (std::size_t at = settings_lines.find(kMarker); at != std::string::npos; at = settings_lines.find(kMarker))
        settings_lines.erase(at, std::strlen(kMarker));
    Settings set_by_template;
    TemplateErrors errors;
    if (ReadSettingsText(settings_lines.c_str(), set_by_template, CollectError, &errors) != 0)
        return Fail(std::string(template_path) + " " + errors.first);
    return Fill(templ, SettingsInfList(set_by_template), &out) && WriteFile(output_path, out);
}

// The README's table is hand-written: each setting must begin or share a row
// of it ("| `name` |" or "| `a`, `name` |").
bool CheckReadme(const char* readme_path) {
    std::string readme;
    if (!ReadFile(readme_path, &readme)) return false;
    std::string missing;
    for (int i = 0; i < kSettingCount; ++i) {
        std::string quoted = std::string("`") + Settings::NameOf(IdAt(i)) + "`";
        bool found = false;
        std::istringstream lines(readme);
        std::string line;
        while (!found && std::getline(lines, line)) {
            std::size_t first_cell_end = line.find(" |", 1);
            found = line.rfind("| `", 0) == 0 && line.find(quoted) < first_cell_end;
        }
        if (!found) missing += " " + std::string(Settings::NameOf(IdAt(i)));
    }
    if (!missing.empty()) return Fail(std::string(readme_path) + "'s settings table lacks:" + missing);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!CheckDescriptions()) return 1;
    bool good;
    if (argc == 4 && std::strcmp(argv[1], "manual") == 0) good = WriteManual(argv[2], argv[3]);
    else if (argc == 4 && std::strcmp(argv[1], "settings-inf") == 0) good = WriteSettingsInf(argv[2], argv[3]);
    else if (argc == 3 && std::strcmp(argv[1], "check-readme") == 0) good = CheckReadme(argv[2]);
    else good = Fail("usage: pop3-settings-docs manual|settings-inf TEMPLATE OUTPUT | check-readme README");
    return good ? 0 : 1;
}
