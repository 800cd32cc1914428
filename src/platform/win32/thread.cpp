// Windows threads behind StartDetachedThread.
#include "platform/thread.h"

#include <windows.h>

#include "base/limits.h"

namespace platform {
namespace {

struct StartRecord {
    ThreadRoutine Routine;
    void* Argument;
};

DWORD WINAPI RunThread(LPVOID raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    record.Routine(record.Argument);
    return 0;
}

}  // namespace

int StartDetachedThread(ThreadRoutine routine, void* argument) {
    auto* record = new StartRecord{routine, argument};
    // Running at once; the handle is not kept, so the thread is detached from the start.
    HANDLE thread =
        CreateThread(nullptr, limits::kThreadStackBytes, RunThread, record, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        DWORD error = GetLastError();
        delete record;
        return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
    CloseHandle(thread);
    return 0;
}

int OutOfMemoryError() { return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY); }

}  // namespace platform
