// The end of the process after a failed network start-up step.
#pragma once
#include <cstdint>

// Writes the message and the code as one line to standard error, waits for a key,
// cleans up the network library and ends the process with status -1.
[[noreturn]] void FatalStartupError(const char* message, std::int32_t code);

// The same end after a start-up line of its own, without an error code.
[[noreturn]] void FatalStartupLine(const char* line);
