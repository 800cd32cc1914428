// The operator console: the prompt, the command table and the settings commands.
#include "console/console.h"

#include <cstdio>
#include <cstring>

#include "console/command_table.h"
#include "console/console_input.h"
#include "console/console_output.h"
#include "console/mailbox_admin.h"
#include "console/settings_view.h"
#include "base/settings.h"
#include "platform/process.h"
#include "base/limits.h"
#include "base/server_config.h"

namespace {

// Prompts the operator for a word, looks it up in the command table and runs the handler of the
// row it matches, again and again until a handler answers StartServer. Handlers read their own
// arguments from the same input, in the order the help gives them, and work on the caller's
// ServerConfig or on the process-wide settings. RunConsole returns only when the server is to
// start; the exit command and the end of input end the process instead.
constexpr const char* kHelpLines[] = {
    "",
    "list - see all existent mailboxes",
    "start - start the POP3-server",
    "exit - exit from the program",
    "adduser <new_user> - create a new mailbox",
    "deluser <user> - delete a mailbox",
    "getdom - print this server's domain name",
    "chdom <new_domain> - reassign the new domain name to this server",
    "getip - print the ip-address to be assigned to this POP3-server",
    "\ton this server's startup",
    "chip <new_ip-address> - input new ip-address to be assigned ",
    "to this POP3-server on this server's startup",
    "getport - print this server's POP3-accept port",
    "chport <new_port> - reassign the new POP3-accept port to this server",
    "getpswd <user> - print this user's password",
    "chpswd <user> <new_password> - set new password to this user",
    "settings - print every setting of settings.inf with its value and source",
    "set <name> <value> - change a setting for this run",
    "help - get this help",
};

// EX_CONFIG: what a supervisor sees of a start that the settings refused.
constexpr int kRefusedStartExit = 78;

// Set once a `start` was refused: input that ends after it ends a start that
// never went ahead, which a script or supervisor must be able to tell.
bool g_start_refused = false;

// The operator's input has ended: there is nothing more to do, and waiting or
// repeating the last command would never end.
[[noreturn]] void EndOfInput() {
    LineBreak();
    if (!g_start_refused) platform::EndProcess(0);
    char line[64];
    std::snprintf(line, sizeof line, "The server did not start; ending with status %d.", kRefusedStartExit);
    WriteLine(line);
    platform::EndProcess(kRefusedStartExit);
}

// Comes back only with a word read, since EndOfInput does not return. Handlers can therefore use
// their arguments without a check of their own.
void ReadArgument(ConsoleContext& context, char* word, std::size_t size) {
    if (!context.Input.ReadWord(word, size)) EndOfInput();
}

void ShowHelp() {
    for (const char* line : kHelpLines) {
        WriteText(line);
        LineBreak();
    }
}

// A settings reply: the quoted value after its label, then an empty line.
void EndQuotedReply() {
    // This closes the quotation mark that the label opened, so a label passed to WriteTextReply or
    // WritePortReply has to end with one.
    WriteText("\"");
    LineBreak();
    LineBreak();
}

void WriteTextReply(const char* label, const char* value) {
    WriteText(label);
    WriteText(value);
    EndQuotedReply();
}

void WritePortReply(const char* label, std::int32_t port) {
    WriteText(label);
    WriteSigned(port);
    EndQuotedReply();
}

AfterCommand StartServer(ConsoleContext& context) {
    LineBreak();
    if (context.ReadyToStart != nullptr && !context.ReadyToStart()) {
        g_start_refused = true;
        LineBreak();
        return AfterCommand::NextPrompt;
    }
    return AfterCommand::StartServer;
}

AfterCommand Help(ConsoleContext&) {
    ShowHelp();
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand Exit(ConsoleContext&) {
    LineBreak();
    platform::EndProcess(0);
}

AfterCommand List(ConsoleContext& context) {
    context.Config.ListMailboxes();
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand AddUser(ConsoleContext& context) {
    char name[limits::kConsoleWordSize];
    ReadArgument(context, name, sizeof name);
    context.Config.CreateMailbox(name);
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand DelUser(ConsoleContext& context) {
    char name[limits::kConsoleWordSize];
    ReadArgument(context, name, sizeof name);
    context.Config.DeleteMailbox(name);
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand GetDomain(ConsoleContext& context) {
    WriteTextReply("The domain name is: \"", context.Config.DomainName);
    return AfterCommand::NextPrompt;
}

AfterCommand ChangeDomain(ConsoleContext& context) {
    ServerConfig& config = context.Config;
    // The word goes straight into the record, so the reply below shows what was stored, which need
    // not be all that was typed.
    ReadArgument(context, config.DomainName, sizeof config.DomainName);
    WriteTextReply("The new domain name is: \"", config.DomainName);
    return AfterCommand::NextPrompt;
}

AfterCommand GetIp(ConsoleContext& context) {
    WriteTextReply("The assigned ip-address of this POP3-server is: \"", context.Config.IpAddress);
    return AfterCommand::NextPrompt;
}

AfterCommand ChangeIp(ConsoleContext& context) {
    ServerConfig& config = context.Config;
    ReadArgument(context, config.IpAddress, sizeof config.IpAddress);
    // "0" is the operator's short form for every interface.
    if (std::strcmp(config.IpAddress, "0") == 0) std::strcpy(config.IpAddress, "0.0.0.0");
    WriteTextReply("The newly assigned ip-address of this POP3-server is: \"", config.IpAddress);
    return AfterCommand::NextPrompt;
}

AfterCommand GetPort(ConsoleContext& context) {
    WritePortReply("The POP3-accept port is: \"", context.Config.Port);
    return AfterCommand::NextPrompt;
}

// A port outside 1-65535 is refused rather than wrapped to some other port.
AfterCommand ChangePort(ConsoleContext& context) {
    // Read into a local so that a refused number leaves the port in the record as it was: 0 and
    // 65536 are refused, 1 and 65535 are taken.
    std::int32_t port = 0;
    if (!context.Input.ReadNumber(&port)) EndOfInput();
    if (port < 1 || port > 65535) {
        WritePortRangeRefusal(port);
        LineBreak();
        return AfterCommand::NextPrompt;
    }
    context.Config.Port = port;
    WritePortReply("The new POP3-accept port is: \"", port);
    return AfterCommand::NextPrompt;
}

AfterCommand ListSettings(ConsoleContext&) {
    WriteSettingsList(ProcessSettings());
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand SetSetting(ConsoleContext& context) {
    char name[limits::kConsoleWordSize];
    // One byte more than any setting takes: a longer value is read cut, but too
    // long still, and refused as such rather than taken in its cut form.
    char value[kSettingTextSize + 1];
    ReadArgument(context, name, sizeof name);
    // The value is the rest of the line and not one word, so it may hold blanks, as a list can.
    if (!context.Input.ReadRestOfLine(value, sizeof value)) EndOfInput();
    char why[kSettingErrorSize];
    if (ProcessSettings().Set(name, value, SettingSource::Console, why)) {
        // The line is printed from the settings and not from the typed text, so it shows the value
        // now in force. The warnings after it are given the whole of the settings, not just the
        // one changed.
        WriteSettingLine(ProcessSettings(), name);
        WriteSettingWarnings(ProcessSettings());
    } else {
        // Joins the name, the reason and a full stop: "set max_sessions 0" gives "max_sessions: 0
        // is out of range 1-1000000." Set has changed nothing in this case.
        WriteText(name);
        WriteText(": ");
        WriteText(why);
        WriteText(".");
        LineBreak();
    }
    LineBreak();
    return AfterCommand::NextPrompt;
}

AfterCommand GetUserPassword(ConsoleContext& context) {
    char name[limits::kArgumentSize];
    ReadArgument(context, name, sizeof name);
    ShowPassword(context.Config, name);
    return AfterCommand::NextPrompt;  // the one reply without an empty line after it
}

AfterCommand ChangeUserPassword(ConsoleContext& context) {
    char name[limits::kArgumentSize];
    char password[limits::kPasswordSize];
    ReadArgument(context, name, sizeof name);
    // Both words are read before anything is changed: if the input ends after the name, the
    // process ends here and the password stays as it was.
    ReadArgument(context, password, sizeof password);
    context.Config.ChangePassword(name, password);
    LineBreak();
    return AfterCommand::NextPrompt;
}

// Stands outside the table and takes no context; CarryOut calls it when no row matches.
AfterCommand Unknown() {
    LineBreak();
    WriteText("unknown command.");
    LineBreak();
    LineBreak();
    return AfterCommand::NextPrompt;
}

// Tried in this order; the first row that matches is carried out. No command
// compares more than 7 characters, so a cut command word is never mistaken.
constexpr ConsoleCommand kCommands[] = {
    {"start", 5, StartServer},
    {"help", 4, Help},
    {"'", 1, StartServer},
    {"exit", 4, Exit},
    {"list", 5, List},
    {"adduser", 5, AddUser},
    {"deluser", 5, DelUser},
    {"getdom", 6, GetDomain},
    {"chdom", 5, ChangeDomain},
    {"getip", 5, GetIp},
    {"chip", 4, ChangeIp},
    {"getport", 7, GetPort},
    {"chport", 6, ChangePort},
    {"getpswd", 7, GetUserPassword},
    {"chpswd", 6, ChangeUserPassword},
    {"settings", 9, ListSettings},
    {"set", 4, SetSetting},
};

// The handler's answer is passed on unchanged and decides whether RunConsole prompts again.
AfterCommand CarryOut(const char* word, ConsoleContext& context) {
    const ConsoleCommand* command = FindConsoleCommand(word);
    return command != nullptr ? command->Run(context) : Unknown();
}

}  // namespace

const ConsoleCommand* FindConsoleCommand(const char* word) {
    for (const ConsoleCommand& command : kCommands) {
        // Compared sets how strict a row is. "start" with 5 also takes "starting", and "adduser"
        // with 5 is content with "addus". "set" with 4 includes the NUL, so "settings" does not
        // match it, whichever of the two rows comes first. A new keyword that begins like another
        // needs its length chosen with this in mind.
        if (std::strncmp(word, command.Keyword, command.Compared) == 0) return &command;
    }
    return nullptr;
}

void RunConsole(ServerConfig& config, bool (*ready_to_start)()) {
    ConsoleInput input;
    // The context refers to the caller's record and to this one input object, so a handler's
    // changes reach the caller at once and its arguments are read on from where the command word
    // ended.
    ConsoleContext context{config, input, ready_to_start};
    char word[limits::kConsoleWordSize];
    do {
        WriteText("command: ");
        if (!input.ReadWord(word, sizeof word)) EndOfInput();
    } while (CarryOut(word, context) == AfterCommand::NextPrompt);
}
