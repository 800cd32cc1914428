// Console output, the same on every platform: C stdio, written directly while the
// operator works at the prompt, and by one writer thread with a bounded queue once
// the server runs, so that a console nobody reads never holds a session back;
// and the choice of console input.
#include "platform/console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "base/limits.h"

namespace platform {
namespace {

// Set once, before the console reads, on the thread that reads it.
const char* scripted_input = nullptr;
std::size_t scripted_left = 0;

// Set once, before any output: the one stream that takes both kinds of output.
std::FILE* output_file = nullptr;

// Set once, before any output, by a run without the writer thread.
bool leave_out_empty_lines = false;
bool output_at_line_start = true;

std::FILE* Out() { return output_file != nullptr ? output_file : stdout; }
std::FILE* Err() { return output_file != nullptr ? output_file : stderr; }

struct ConsoleEntry {
    bool ToError;
    std::string Text;
};

struct ConsoleQueue {
    std::mutex Lock;
    std::condition_variable Filled;
    std::condition_variable Drained;
    std::deque<ConsoleEntry> Entries;
    std::atomic<std::size_t> Capacity{0};  // 0: no writer yet, writes go out directly
    std::size_t Dropped = 0;
    std::atomic<std::uint64_t> DroppedInAll{0};  // read by the metrics without the lock
    bool Writing = false;
    bool ToJournal = false;  // under systemd: no empty lines, which would be empty entries
};

// Never destroyed: the writer thread uses it until the process ends.
ConsoleQueue& Queue() {
    static ConsoleQueue* queue = new ConsoleQueue;
    return *queue;
}

// The text without the line feeds that would end empty lines; at_line_start says
// whether the text before it ended a line, and is kept up to date.
std::string WithoutEmptyLines(const char* data, std::size_t size, bool* at_line_start) {
    std::string kept;
    kept.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && *at_line_start) continue;
        kept.push_back(data[i]);
        *at_line_start = data[i] == '\n';
    }
    return kept;
}

void WriteEntry(const ConsoleEntry& entry, bool to_journal) {
    std::FILE* stream = entry.ToError ? Err() : Out();
    if (!to_journal) {
        std::fwrite(entry.Text.data(), 1, entry.Text.size(), stream);
        return;
    }
    // The journal makes one entry of every line: the blank lines that part the
    // console's blocks for a reader would be entries of their own there.
    try {
        bool at_line_start = true;
        std::string text = WithoutEmptyLines(entry.Text.data(), entry.Text.size(), &at_line_start);
        std::fwrite(text.data(), 1, text.size(), stream);
    } catch (const std::bad_alloc&) {
        std::fwrite(entry.Text.data(), 1, entry.Text.size(), stream);  // its blank lines and all
    }
}

void WriteDroppedLine(std::size_t dropped) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "[%zu lines not shown]\n", dropped);
    std::fwrite(line, 1, static_cast<std::size_t>(length), Out());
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
        for (const ConsoleEntry& entry : batch) WriteEntry(entry, queue.ToJournal);
        if (dropped > 0) WriteDroppedLine(dropped);
        std::fflush(Out());
        std::fflush(Err());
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
        queue.DroppedInAll.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // A line that memory cannot be had for is dropped as one beyond the bound
    // is: a console line never ends the thread that writes it.
    try {
        queue.Entries.push_back(ConsoleEntry{to_error, std::string(data, size)});
    } catch (const std::bad_alloc&) {
        ++queue.Dropped;
        queue.DroppedInAll.fetch_add(1, std::memory_order_relaxed);
    }
    queue.Filled.notify_one();
    return true;
}

}  // namespace

std::uint64_t ConsoleLinesDropped() { return Queue().DroppedInAll.load(std::memory_order_relaxed); }

bool SendConsoleOutputTo(const char* path) {
    output_file = std::fopen(path, "ab");
    return output_file != nullptr;
}

void LeaveOutEmptyLines() { leave_out_empty_lines = true; }

void UseScriptedInput(const char* text) {
    scripted_input = text;
    scripted_left = std::strlen(text);
}

long ReadIn(char* buffer, std::size_t size) {
    if (scripted_input == nullptr) {
        long got = ReadStandardInput(buffer, size);
        return got > 0 ? got : 0;
    }
    std::size_t taken = scripted_left < size ? scripted_left : size;
    std::memcpy(buffer, scripted_input, taken);
    scripted_input += taken;
    scripted_left -= taken;
    return static_cast<long>(taken);
}

namespace {

// One line of standard input, byte by byte: nothing past its end is taken from
// the terminal. The input's end (Ctrl-D, Ctrl-Z) also ends the line.
HiddenLine ReadInputLine(char* line, std::size_t size) {
    std::size_t used = 0;
    bool read_any = false;
    bool fits = true;
    char c;
    while (ReadStandardInput(&c, 1) == 1) {
        read_any = true;
        if (c == '\n') break;
        if (used + 1 < size) {
            line[used++] = c;
        } else {
            fits = false;
        }
    }
    line[used] = '\0';
    if (!read_any) return HiddenLine::Ended;
    return fits ? HiddenLine::Read : HiddenLine::TooLong;
}

}  // namespace

HiddenLine ReadLineWithoutEcho(const char* prompt, char* line, std::size_t size) {
    // The echo goes off first: what is typed as soon as the prompt shows is not shown.
    TurnEchoOff();
    std::fflush(Out());
    std::fputs(prompt, Err());
    std::fflush(Err());
    HiddenLine result = ReadInputLine(line, size);
    RestoreTerminal();
    return result;
}

// The line end that the operator typed was not shown: the next output begins a line of its own.
void RestoreTerminal() {
    if (!PutEchoBack()) return;
    std::fputc('\n', Err());
    std::fflush(Err());
}

void WriteOut(const char* data, std::size_t size) {
    if (Enqueue(false, data, size)) return;
    if (!leave_out_empty_lines) {
        std::fwrite(data, 1, size, Out());
        return;
    }
    std::string kept = WithoutEmptyLines(data, size, &output_at_line_start);
    std::fwrite(kept.data(), 1, kept.size(), Out());
}
void WriteOut(const char* text) { WriteOut(text, std::strlen(text)); }
// Once the writer runs, it flushes after every batch; a flush from another thread
// would wait for the stream's lock, which the writer holds while a console that
// nobody reads keeps it waiting.
void FlushOut() {
    if (Queue().Capacity == 0) std::fflush(Out());
}

void WriteErrLine(const char* text) {
    std::size_t length = std::strlen(text);
    // One buffer, one write: the line and its end are never split by another thread.
    char line[limits::kConsoleLineSize];
    if (length > sizeof line - 2) length = sizeof line - 2;
    std::memcpy(line, text, length);
    line[length] = '\n';
    if (Enqueue(true, line, length + 1)) return;
    std::fflush(Out());
    std::fwrite(line, 1, length + 1, Err());
    std::fflush(Err());
}

void WriteErrCode(const char* message, long code) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%ld", message, code);
    WriteErrLine(line);
}

void StartConsoleWriter(std::size_t queue_lines) {
    ConsoleQueue& queue = Queue();
    std::fflush(Out());
    {
        std::lock_guard<std::mutex> hold(queue.Lock);
        if (queue.Capacity != 0) return;
        queue.Capacity = queue_lines > 0 ? queue_lines : 1;
        // systemd names the journal's stream here when output goes straight to it.
        queue.ToJournal = std::getenv("JOURNAL_STREAM") != nullptr;
    }
    std::thread(RunWriter).detach();
}

void SetConsoleQueueLines(std::size_t queue_lines) {
    ConsoleQueue& queue = Queue();
    std::lock_guard<std::mutex> hold(queue.Lock);
    if (queue.Capacity != 0) queue.Capacity = queue_lines > 0 ? queue_lines : 1;
}

void DrainConsole(int milliseconds) {
    ConsoleQueue& queue = Queue();
    std::unique_lock<std::mutex> hold(queue.Lock);
    if (queue.Capacity == 0) return;
    queue.Drained.wait_for(hold, std::chrono::milliseconds(milliseconds),
                           [&queue] { return queue.Entries.empty() && queue.Dropped == 0 && !queue.Writing; });
}

}  // namespace platform
