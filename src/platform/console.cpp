// Console output, the same on every platform: C stdio, written directly while the
// operator works at the prompt, and by one writer thread with a bounded queue once
// the server runs, so that a console nobody reads never holds a session back.
#include "platform/console.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/limits.h"

namespace platform {
namespace {

struct ConsoleEntry {
    bool ToError;
    std::string Text;
};

struct ConsoleQueue {
    std::mutex Lock;
    std::condition_variable Filled;
    std::condition_variable Drained;
    std::deque<ConsoleEntry> Entries;
    std::size_t Capacity = 0;  // 0: no writer yet, writes go out directly
    std::size_t Dropped = 0;
    bool Writing = false;
};

// Never destroyed: the writer thread uses it until the process ends.
ConsoleQueue& Queue() {
    static ConsoleQueue* queue = new ConsoleQueue;
    return *queue;
}

void WriteEntry(const ConsoleEntry& entry) {
    std::FILE* stream = entry.ToError ? stderr : stdout;
    std::fwrite(entry.Text.data(), 1, entry.Text.size(), stream);
}

void WriteDroppedLine(std::size_t dropped) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "[%zu lines not shown]\n", dropped);
    std::fwrite(line, 1, static_cast<std::size_t>(length), stdout);
}

void RunWriter() {
    ConsoleQueue& queue = Queue();
    std::deque<ConsoleEntry> batch;
    for (;;) {
        std::size_t dropped;
        {
            std::unique_lock<std::mutex> hold(queue.Lock);
            queue.Writing = false;
            queue.Drained.notify_all();
            queue.Filled.wait(hold, [&queue] { return !queue.Entries.empty() || queue.Dropped > 0; });
            batch.swap(queue.Entries);
            dropped = queue.Dropped;
            queue.Dropped = 0;
            queue.Writing = true;
        }
        for (const ConsoleEntry& entry : batch) WriteEntry(entry);
        if (dropped > 0) WriteDroppedLine(dropped);
        std::fflush(stdout);
        std::fflush(stderr);
        batch.clear();
    }
}

// False when there is no writer and the caller writes itself.
bool Enqueue(bool to_error, const char* data, std::size_t size) {
    ConsoleQueue& queue = Queue();
    std::lock_guard<std::mutex> hold(queue.Lock);
    if (queue.Capacity == 0) return false;
    if (queue.Entries.size() >= queue.Capacity) {
        ++queue.Dropped;
        return true;
    }
    queue.Entries.push_back(ConsoleEntry{to_error, std::string(data, size)});
    queue.Filled.notify_one();
    return true;
}

}  // namespace

void WriteOut(const char* data, std::size_t size) {
    if (!Enqueue(false, data, size)) std::fwrite(data, 1, size, stdout);
}
void WriteOut(const char* text) { WriteOut(text, std::strlen(text)); }
void FlushOut() {
    if (Queue().Capacity == 0) std::fflush(stdout);
}

void WriteErrLine(const char* text) {
    std::size_t length = std::strlen(text);
    // One buffer, one write: the line and its end are never split by another thread.
    char line[limits::kConsoleLineSize];
    if (length > sizeof line - 2) length = sizeof line - 2;
    std::memcpy(line, text, length);
    line[length] = '\n';
    if (Enqueue(true, line, length + 1)) return;
    std::fflush(stdout);
    std::fwrite(line, 1, length + 1, stderr);
    std::fflush(stderr);
}

void WriteErrCode(const char* message, long code) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%ld", message, code);
    WriteErrLine(line);
}

void StartConsoleWriter(std::size_t queue_lines) {
    ConsoleQueue& queue = Queue();
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> hold(queue.Lock);
        if (queue.Capacity != 0) return;
        queue.Capacity = queue_lines > 0 ? queue_lines : 1;
    }
    std::thread(RunWriter).detach();
}

void DrainConsole(int milliseconds) {
    ConsoleQueue& queue = Queue();
    std::unique_lock<std::mutex> hold(queue.Lock);
    if (queue.Capacity == 0) return;
    queue.Drained.wait_for(hold, std::chrono::milliseconds(milliseconds), [&queue] {
        return queue.Entries.empty() && queue.Dropped == 0 && !queue.Writing;
    });
}

}  // namespace platform
