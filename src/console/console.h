// The operator console: the "command: " prompt between start-up and the listener.
#pragma once

class ServerConfig;

// Reads and carries out console commands on the main thread's record. Returns when
// the operator starts the server; "exit" and the end of input end the process (status 0).
void RunConsole(ServerConfig& config);
