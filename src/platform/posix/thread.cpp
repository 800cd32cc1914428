// POSIX threads behind StartDetachedThread.
#include "platform/thread.h"

#include <pthread.h>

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
    auto* record = new StartRecord{routine, argument};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, RunThread, record);
    pthread_attr_destroy(&attributes);
    if (error != 0) delete record;
    return error;
}

}  // namespace platform
