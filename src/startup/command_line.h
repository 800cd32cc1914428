// The program's arguments: --version, --help, --service and the administration
// commands; without arguments the program is the console server.
#pragma once

// Carries out what the arguments ask (argc > 1) and gives the exit status:
// 0 when done, 2 for arguments it does not take (with a line on standard error
// that says which), or the status of the service action.
int RunCommandLine(int argc, char* argv[]);

// The one form of a refused argument: one line on standard error, after
// "pop3server: ". Both give the exit status for it, 2.
// "WHAT "ARGUMENT"; pop3server --help lists the arguments"
int RefuseArgument(const char* what, const char* argument);
int RefuseArgumentLine(const char* text);
