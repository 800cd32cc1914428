// The program's arguments: --version, --help and --service; without arguments
// the program is the console server.
#pragma once

// Carries out what the arguments ask (argc > 1) and gives the exit status:
// 0 when done, 2 for arguments it does not take (with a line on standard error
// that says which), or the status of the service action.
int RunCommandLine(int argc, char* argv[]);
