// Group commit of directory flushes: deliveries that renamed a message into a
// mailbox at about the same time share one flush of its directory. A round takes
// every delivery waiting when it begins and flushes each distinct directory once;
// the threads waiting on the round share its flushes between them, so that flushes
// of different mailboxes run side by side (the kernel and the disk merge flushes
// that are in flight together, and take serial ones one by one). Deliveries that
// arrive meanwhile wait for the next round, so every delivery is covered by a
// flush that began after its rename.
#pragma once
#include <condition_variable>
#include <cstddef>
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
    // While it waits, the thread runs flushes of the current round that nobody has taken.
    bool Await(Ticket* ticket);

    // Rounds run so far (for tests and figures).
    std::uint64_t Rounds();

private:
    struct Job {
        std::string Directory;
        bool Flushed = false;
    };

    void BeginRound();
    void RunJob(std::unique_lock<std::mutex>& hold, std::size_t index);
    void EndRound();

    FlushFunction flush_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool round_open_ = false;
    std::vector<Ticket*> waiting_;
    std::vector<Ticket*> round_;
    std::vector<Job> jobs_;      // one per distinct directory of round_, sorted by name
    std::size_t next_job_ = 0;   // jobs before it are taken
    std::size_t jobs_left_ = 0;  // jobs not yet finished
    std::uint64_t rounds_ = 0;
};
