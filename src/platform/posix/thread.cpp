// POSIX threads behind StartDetachedThread.
//
// Creating a thread costs tens of microseconds, and the accept loop cannot take
// the next client meanwhile. So a few threads are started ahead of need and wait
// here: starting a routine hands it to one of them, and that thread, before it
// runs the routine, starts one waiting thread to take its place. Every routine
// still gets a fresh thread of its own, which ends with it; only when no waiting
// thread is left is one created on the spot, as before.
#include "platform/thread.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "base/limits.h"

namespace platform {
namespace {

struct StartRecord {
    ThreadRoutine Routine;
    void* Argument;
};

// Waiting threads kept ready: enough for a burst of connections while their
// replacements are being created.
constexpr int kWaitingThreads = 4;

struct WaitingThreads {
    std::mutex Lock;
    std::condition_variable Handed;
    int Waiting = 0;      // threads waiting for a routine, handed ones included
    int Starting = 0;     // threads created that do not wait yet
    int HandedCount = 0;  // routines handed over and not yet taken
    StartRecord Handover[kWaitingThreads] = {};
};

// Never destroyed: waiting threads use it until the process ends.
WaitingThreads& Pool() {
    static WaitingThreads* pool = new WaitingThreads;
    return *pool;
}

int CreateDetached(void* (*body)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, limits::kThreadStackBytes);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    return error;
}

void* WaitForRoutine(void*);

// Starts one waiting thread when fewer than kWaitingThreads are free or on their way.
void Replenish() {
    WaitingThreads& pool = Pool();
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        if (pool.Waiting - pool.HandedCount + pool.Starting >= kWaitingThreads) return;
        ++pool.Starting;
    }
    if (CreateDetached(WaitForRoutine, nullptr) != 0) {
        std::lock_guard<std::mutex> hold(pool.Lock);
        --pool.Starting;  // the next start creates its thread on the spot
    }
}

void* WaitForRoutine(void*) {
    WaitingThreads& pool = Pool();
    StartRecord record;
    {
        std::unique_lock<std::mutex> hold(pool.Lock);
        --pool.Starting;
        ++pool.Waiting;
        pool.Handed.wait(hold, [&pool] { return pool.HandedCount > 0; });
        record = pool.Handover[--pool.HandedCount];
        --pool.Waiting;
    }
    Replenish();
    record.Routine(record.Argument);
    return nullptr;
}

void* RunThread(void* raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    Replenish();
    record.Routine(record.Argument);
    return nullptr;
}

}  // namespace

int StartDetachedThread(ThreadRoutine routine, void* argument) {
    WaitingThreads& pool = Pool();
    {
        std::unique_lock<std::mutex> hold(pool.Lock);
        if (pool.Waiting > pool.HandedCount && pool.HandedCount < kWaitingThreads) {
            pool.Handover[pool.HandedCount++] = StartRecord{routine, argument};
            hold.unlock();
            pool.Handed.notify_one();
            return 0;
        }
    }
    auto* record = new StartRecord{routine, argument};
    int error = CreateDetached(RunThread, record);
    if (error != 0) delete record;
    return error;
}

int OutOfMemoryError() { return ENOMEM; }

}  // namespace platform
