// Group commit of directory flushes: deliveries that renamed a message into a
// mailbox at about the same time share one flush of its directory. One of the
// waiting threads flushes for all that were waiting when it began; those that
// arrive meanwhile wait for the next round, so every delivery is covered by a
// flush that began after its rename.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class FlushGroup {
public:
    using FlushFunction = bool (*)(const char* directory);

    // One delivery's place in a round; it lives until Await has returned.
    struct Ticket {
        std::string Directory;
        bool Enrolled = false;
        bool Done = false;
        bool Flushed = false;
    };

    explicit FlushGroup(FlushFunction flush) : flush_(flush) {}
    FlushGroup(const FlushGroup&) = delete;
    FlushGroup& operator=(const FlushGroup&) = delete;

    // The process's group over the platform's directory flush.
    static FlushGroup& Instance();

    // Joins the next round that has not begun. Call it after the rename.
    void Enroll(Ticket* ticket, const char* directory);
    // Blocks until the ticket's round is over; true when its directory was flushed.
    bool Await(Ticket* ticket);

    // Rounds run so far (for tests and figures).
    std::uint64_t Rounds();

private:
    void RunRound(std::unique_lock<std::mutex>& hold);

    FlushFunction flush_;
    std::mutex mutex_;
    std::condition_variable round_over_;
    bool flushing_ = false;
    std::vector<Ticket*> waiting_;
    std::uint64_t rounds_ = 0;
};
