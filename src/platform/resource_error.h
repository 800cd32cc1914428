// Failures that mean the process ran short of descriptors or memory for the
// moment, not that what was asked for is missing or refused: a later try may
// work, and the client is told to come back rather than that something is gone.
#pragma once

namespace platform {

// The system's error code of the calling thread's last failed file call (errno;
// GetLastError on Windows); ask it right after the failure.
int LastFileError();
// Out of descriptors (for the process or the system) or out of memory.
bool IsResourceError(int code);

}  // namespace platform
