// pop3server: a POP3 mail-retrieval server run from the console.
#include "startup/program.h"

int main() { return RunProgram(); }
