// pop3server: a POP3 mail-retrieval server run from the console.
#include "startup/command_line.h"
#include "startup/program.h"

int main(int argc, char* argv[]) {
    if (argc > 1) return RunCommandLine(argc, argv);
    return RunProgram();
}
