// The end of the process after a failed network start-up step.
#pragma once
#include <cstdint>

#include "platform/net.h"

// Writes the message and the code as one line to standard error, waits for a key,
// cleans up the network library and ends the process with status -1.
[[noreturn]] void FatalStartupError(const char* message, std::int32_t code);

// The same end after a start-up line of its own, without an error code.
[[noreturn]] void FatalStartupLine(const char* line);

// A failed bind: the message and the code as FatalStartupError writes them, then,
// with detailed_log on, a line with the address and the system's text for the code.
[[noreturn]] void FatalBindError(const char* message, std::int32_t code, const platform::NetAddress& address);
