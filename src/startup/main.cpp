// pop3server: a POP3 mail-retrieval server run from the console.
#include <cstring>

#include "startup/command_line.h"
#include "startup/delivery_agent.h"
#include "startup/program.h"

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "--deliver") == 0) return RunDeliveryAgent(argc - 2, argv + 2);
    if (argc > 1) return RunCommandLine(argc, argv);
    return RunProgram();
}
