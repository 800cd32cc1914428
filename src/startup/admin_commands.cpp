// The administration commands: their arguments, the store they work on, and
// chpswd's reading of the new password, which never comes from the command
// line (every user of the machine could read it there).
#include "startup/admin_commands.h"

#include <cstdio>
#include <cstring>

#include "base/limits.h"
#include "base/server_config.h"
#include "base/settings.h"
#include "base/white_space.h"
#include "console/console_output.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/wipe.h"
#include "startup/command_line.h"
#include "store/credentials.h"
#include "startup/settings_loader.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;

// Room to tell a password that is too long from one that fits.
constexpr std::size_t kPasswordLineSize = limits::kPasswordSize + 1;
static_assert(limits::kMaxPassword == 255, "the refusal below names the longest password");
constexpr const char kTooLong[] = "it is longer than 255 characters";

struct AdminCommand {
    const char* Word;
    bool TakesName;
    int (*Run)(const ServerConfig& store, const char* name);
};

int ExitFor(int console_result) { return console_result == 0 ? kDone : kRefused; }

int ListCommand(const ServerConfig& store, const char*) { return ExitFor(store.ListMailboxes()); }
int AddUserCommand(const ServerConfig& store, const char* name) { return ExitFor(store.CreateMailbox(name)); }
int DelUserCommand(const ServerConfig& store, const char* name) { return ExitFor(store.DeleteMailbox(name)); }

int RefusePassword(const char* why) {
    WriteText("The password was not changed: ");
    WriteText(why);
    WriteLine(".");
    return kRefused;
}

// A line ends in LF or CR LF (a Windows pipe or console); neither is part of the password.
void DropCarriageReturn(char* line) {
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
}

// password.inf gives back its first word of at most 255 characters: a password
// that would not come back as it was given is refused rather than stored otherwise.
const char* PasswordFault(const char* password) {
    if (password[0] == '\0') return "it is empty";
    for (const char* c = password; *c != '\0'; ++c) {
        if (IsWhiteSpace(static_cast<unsigned char>(*c))) return "it holds white space";
    }
    if (std::strlen(password) > limits::kMaxPassword) return kTooLong;
    return nullptr;
}

// The first line of standard input (a pipe or a file); nullptr, or why there is no password.
const char* ReadFirstLine(char* line, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        if (used == size - 1) return kTooLong;
        long got = platform::ReadStandardInput(line + used, size - 1 - used);
        if (got < 0) return "standard input could not be read";
        if (got == 0) break;
        const void* end = std::memchr(line + used, '\n', static_cast<std::size_t>(got));
        if (end != nullptr) {
            used = static_cast<std::size_t>(static_cast<const char*>(end) - line);
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    if (std::memchr(line, '\0', used) != nullptr) return "it holds a NUL byte";
    line[used] = '\0';
    DropCarriageReturn(line);
    return nullptr;
}

// At the terminal, without echo; an answer that cannot be stored is refused
// before the second question.
const char* ReadHiddenAnswer(const char* prompt, char* line, std::size_t size) {
    platform::HiddenLine read = platform::ReadLineWithoutEcho(prompt, line, size);
    if (read == platform::HiddenLine::TooLong) return kTooLong;
    if (read == platform::HiddenLine::Ended) line[0] = '\0';
    DropCarriageReturn(line);
    return PasswordFault(line);
}

const char* AskForPassword(char* line, std::size_t size) {
    if (const char* fault = ReadHiddenAnswer("New password: ", line, size)) return fault;
    char again[kPasswordLineSize];
    bool same = ReadHiddenAnswer("Again: ", again, sizeof again) == nullptr && std::strcmp(line, again) == 0;
    platform::WipeSecret(again, sizeof again);
    return same ? nullptr : "the two answers differ";
}

// One question or one line of standard input: nullptr, or why there is no password.
const char* ReadNewPassword(char* password, std::size_t size) {
    const char* fault =
        platform::StandardInputIsTerminal() ? AskForPassword(password, size) : ReadFirstLine(password, size);
    return fault != nullptr ? fault : PasswordFault(password);
}

int ChangePasswordCommand(const ServerConfig& store, const char* name) {
    std::size_t length = std::strlen(name);
    if (!store.MailboxExists(name, length)) {
        WriteText("The password was not changed: there is no mailbox \"");
        WriteText(name);
        WriteLine("\".");
        return kRefused;
    }
    // Only password_scheme is taken from settings.inf, but a file with refused
    // lines (shown above the refusal) could name a scheme other than the one meant.
    if (!ReadSettingsFileInto(ProcessSettings())) return RefusePassword("settings.inf has refused lines");
    char password[kPasswordLineSize];
    const char* fault = ReadNewPassword(password, sizeof password);
    if (fault == nullptr) fault = StoredPasswordFault(SettingText(SettingId::PasswordScheme), password);
    if (fault == nullptr && !store.WritePassword(name, length, password)) fault = "password.inf could not be written";
    platform::WipeSecret(password, sizeof password);
    if (fault != nullptr) return RefusePassword(fault);
    // The password itself is not shown: it was typed without echo, or comes from a file.
    WriteText("The new password for the user \"");
    WriteText(name);
    WriteLine("\" is set.");
    return kDone;
}

constexpr AdminCommand kAdminCommands[] = {
    {"list", false, ListCommand},
    {"adduser", true, AddUserCommand},
    {"deluser", true, DelUserCommand},
    {"chpswd", true, ChangePasswordCommand},
};

const AdminCommand* FindAdminCommand(const char* word) {
    for (const AdminCommand& command : kAdminCommands) {
        if (std::strcmp(word, command.Word) == 0) return &command;
    }
    return nullptr;
}

// Arguments past the ones the command takes; for chpswd they are a password,
// which is neither taken nor repeated.
int RefuseExtraArgument(const AdminCommand& command, const char* argument) {
    if (command.Run == ChangePasswordCommand)
        return RefuseArgumentLine(
            "chpswd takes no password among the arguments, where every user can see it "
            "(ps); give it on standard input, or type it when asked");
    return RefuseArgument("unexpected argument", argument);
}

}  // namespace

bool IsAdminCommand(const char* word) { return FindAdminCommand(word) != nullptr; }

int RunAdminCommand(int count, char* words[]) {
    const AdminCommand* command = FindAdminCommand(words[0]);
    int wanted = command->TakesName ? 2 : 1;
    if (count < wanted) {
        char line[96];
        std::snprintf(line, sizeof line, "%s needs the name of the mailbox", command->Word);
        return RefuseArgumentLine(line);
    }
    if (count > wanted) return RefuseExtraArgument(*command, words[wanted]);
    platform::LeaveOutEmptyLines();
    ServerConfig store;
    if (!platform::CurrentDirectory(store.MainPath, sizeof store.MainPath)) {
        WriteLine("Current path was not found.");
        return kRefused;
    }
    return command->Run(store, wanted > 1 ? words[1] : "");
}

int RunHashPassword(int count, char* words[]) {
    const char* scheme = "yescrypt";
    if (count >= 2 && std::strcmp(words[1], "--scheme") != 0) return RefuseArgument("unexpected argument", words[1]);
    if (count == 2) return RefuseArgumentLine("--scheme needs one of yescrypt, bcrypt, sha512crypt");
    if (count > 3) return RefuseArgument("unexpected argument", words[3]);
    if (count == 3) scheme = words[2];
    if (!IsHashScheme(scheme)) return RefuseArgument("--scheme takes yescrypt, bcrypt or sha512crypt, not", scheme);
    char password[kPasswordLineSize];
    char word[limits::kPasswordSize];
    const char* fault = ReadNewPassword(password, sizeof password);
    if (fault == nullptr) fault = StoredPasswordFault(scheme, password);
    if (fault == nullptr && !MakeStoredPassword(scheme, password, word)) fault = "the hash could not be made";
    platform::WipeSecret(password, sizeof password);
    if (fault != nullptr) {
        char line[160];
        std::snprintf(line, sizeof line, "pop3server --hash-password: the password was not hashed: %s.", fault);
        platform::WriteErrLine(line);
        return kRefused;
    }
    WriteLine(word);
    platform::WipeSecret(word, sizeof word);
    return kDone;
}
