// POSIX threads behind StartDetachedThread: every routine gets a fresh
// detached thread with the project's stack size, which ends with it.
#include "platform/thread.h"

#include <cerrno>
#include <pthread.h>

#include "base/limits.h"

namespace platform {
namespace {

struct StartRecord {
    ThreadRoutine Routine;
    void* Argument;
};

void* RunThread(void* raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    record.Routine(record.Argument);
    return nullptr;
}

}  // namespace

int StartDetachedThread(ThreadRoutine routine, void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, limits::kThreadStackBytes);
    auto* record = new StartRecord{routine, argument};
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, RunThread, record);
    pthread_attr_destroy(&attributes);
    if (error != 0) delete record;
    return error;
}

int OutOfMemoryError() { return ENOMEM; }

}  // namespace platform
