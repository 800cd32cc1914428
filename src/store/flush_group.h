// Group commit of directory flushes: deliveries that renamed a message into the
// same mailbox at about the same time share one flush of its directory. Each
// directory has its own line of flushes, one at a time: a delivery waits for the
// first flush of its directory that begins after its rename, and starts that flush
// itself when none is running. Deliveries into different mailboxes never wait for
// each other: their flushes run side by side, where the kernel and the disk merge
// them (a journal commit and a cache flush serve every flush in flight).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class FlushGroup {
public:
    using FlushFunction = bool (*)(const char* directory);

    struct Line;  // the flushes of one directory

    // One delivery's place in its directory's line; it lives until Await has returned.
    struct Ticket {
        Line* Place = nullptr;
        std::uint64_t StartedBefore = 0;  // flushes of the directory begun before the enrolment
    };

    explicit FlushGroup(FlushFunction flush) : flush_(flush) {}
    FlushGroup(const FlushGroup&) = delete;
    FlushGroup& operator=(const FlushGroup&) = delete;

    // The process's group over the platform's directory flush.
    static FlushGroup& Instance();

    // Call it after the rename into `directory`.
    void Enroll(Ticket* ticket, const char* directory);
    // Blocks until a flush of the directory that began after the enrolment has
    // ended; true when the last such flush succeeded.
    bool Await(Ticket* ticket);
    // Whether a flush of the ticket's directory runs now: Await will wait at
    // least until it ends, time its caller may spend on other work first.
    bool FlushRunning(const Ticket& ticket);

    // Flushes run so far (for tests and figures).
    std::uint64_t Flushes();

    struct Line {
        std::condition_variable Changed;
        bool Flushing = false;
        bool LastFlushed = false;
        std::uint64_t Started = 0;
        std::uint64_t Ended = 0;
        int Tickets = 0;                         // enrolled and not yet awaited: the line goes once this is 0
        const std::string* Directory = nullptr;  // its key in the map
    };

private:
    void Flush(std::unique_lock<std::mutex>& hold, Line& line);

    FlushFunction flush_;
    std::mutex mutex_;
    std::map<std::string, Line> lines_;
    std::uint64_t flushes_ = 0;
};
