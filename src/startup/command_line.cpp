// The program's arguments: the version, the usage text, the Windows service
// actions, the administration commands, and a clear refusal of anything else.
#include "startup/command_line.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/service.h"
#include "startup/admin_commands.h"
#include "startup/program.h"
#include "startup/version.h"

namespace {

// Works out what the first argument asks and gives back the exit status. RunCommandLine compares
// that word: "--version" and "--help" print to standard output and give 0, while "--service" goes
// on to RunServiceAction with the array moved up by one word. An argument that is not taken ends
// in Refuse or RefuseLine, which write one line to standard error and give 2. The number of words
// is checked before anything is carried out.
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "Usage: pop3server\n"
    "       pop3server --version | --help\n"
    "       pop3server --deliver MAILBOX [-f SENDER]\n"
    "       pop3server list | adduser NAME | deluser NAME | chpswd NAME\n"
    "       pop3server --hash-password [--scheme yescrypt|bcrypt|sha512crypt]\n"
    "       pop3server --service install STORE | remove | run STORE   (Windows)\n"
    "\n"
    "Without arguments the program serves the mail store in the working directory:\n"
    "it reads conf.inf (and settings.inf) there and shows the \"command: \" prompt;\n"
    "\"start\" starts serving, \"help\" lists the console commands.\n"
    "\n"
    "  --version    show the version and exit\n"
    "  --help       show this text and exit\n"
    "  --deliver    store the message on standard input in MAILBOX (-f: its sender)\n"
    "  --hash-password  print the password.inf word, {CRYPT} and a hash, for a\n"
    "               password read as chpswd reads it (--scheme: yescrypt by default)\n"
    "  --service    Windows: install the service \"pop3server\" for the store\n"
    "               directory STORE (started at boot), remove it, or run it (what\n"
    "               the service manager starts)\n"
    "\n"
    "Administration of the store in the working directory, beside running servers\n"
    "(exit 0 when done, 1 when refused):\n"
    "\n"
    "  list           list the mailboxes\n"
    "  adduser NAME   create the mailbox NAME\n"
    "  deluser NAME   delete the mailbox NAME and its messages, unless it is in use\n"
    "  chpswd NAME    set NAME's password: the first line of standard input, or asked\n"
    "\n"
    "See pop3server(8).\n";

int ShowVersion() {
    char line[160];
    if (kProgramRevision[0] != '\0') {
        std::snprintf(line, sizeof line, "pop3server %s (git %s)\n", kProgramVersion, kProgramRevision);
    } else {
        std::snprintf(line, sizeof line, "pop3server %s\n", kProgramVersion);
    }
    platform::WriteOut(line);
    platform::FlushOut();
    return 0;
}

int ShowUsage() {
    platform::WriteOut(kUsage);
    platform::FlushOut();
    return 0;
}

// The service manager starts "--service run STORE"; the server then runs as if
// the operator had typed "start" in STORE.
int ServeForService() { return RunProgram(); }

// argv[0] is "--service"; the action and its store directory follow.
int RunServiceAction(int count, char* words[]) {
    if (count < 2) return RefuseArgumentLine("--service needs an action: install STORE, remove or run STORE");
    const char* action = words[1];
    bool takes_store = std::strcmp(action, "install") == 0 || std::strcmp(action, "run") == 0;
    if (!takes_store && std::strcmp(action, "remove") != 0) return RefuseArgument("unknown --service action", action);
    int wanted = takes_store ? 3 : 2;
    if (count < wanted) return RefuseArgumentLine("--service install and --service run need the store directory");
    if (count > wanted) return RefuseArgument("unexpected argument", words[wanted]);
    if (std::strcmp(action, "remove") == 0) return platform::RemoveService();
    if (std::strcmp(action, "install") == 0) return platform::InstallService(words[2]);
    return platform::RunService(words[2], ServeForService);
}

}  // namespace

int RefuseArgument(const char* what, const char* argument) {
    char line[320];
    std::snprintf(line, sizeof line, "pop3server: %s \"%.200s\"; pop3server --help lists the arguments", what,
                  argument);
    platform::WriteErrLine(line);
    return kUsageError;
}

int RefuseArgumentLine(const char* text) {
    char line[320];
    std::snprintf(line, sizeof line, "pop3server: %s", text);
    platform::WriteErrLine(line);
    return kUsageError;
}

int RunCommandLine(int argc, char* argv[]) {
    platform::PrepareProcess();  // the console's byte-for-byte output on Windows too
    const char* first = argv[1];
    if (std::strcmp(first, "--service") == 0) return RunServiceAction(argc - 1, argv + 1);
    if (IsAdminCommand(first)) return RunAdminCommand(argc - 1, argv + 1);
    if (std::strcmp(first, "--hash-password") == 0) return RunHashPassword(argc - 1, argv + 1);
    bool version = std::strcmp(first, "--version") == 0;
    if (!version && std::strcmp(first, "--help") != 0) return RefuseArgument("unknown argument", first);
    if (argc > 2) return RefuseArgument("unexpected argument", argv[2]);
    return version ? ShowVersion() : ShowUsage();
}
