// Threads: detached threads with the project's stack size (limits::kThreadStackBytes).
#pragma once

namespace platform {

using ThreadRoutine = void (*)(void* argument);

// Starts a detached thread running routine(argument). Gives 0, or the platform's
// error number when the thread could not be started (the argument is then untouched).
int StartDetachedThread(ThreadRoutine routine, void* argument);
// The platform's error number for memory that ran out, as StartDetachedThread
// would give it.
int OutOfMemoryError();

}  // namespace platform
