// The operator console: the "command: " prompt between start-up and the listener.
#pragma once

class ServerConfig;

// Reads and carries out console commands on the main thread's record. Returns when
// the operator starts the server and ready_to_start (when given) agrees; it says
// on the console why not otherwise. "exit" and the end of input end the process
// (status 0).
void RunConsole(ServerConfig& config, bool (*ready_to_start)() = nullptr);
