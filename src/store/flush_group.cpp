// FlushGroup.
#include "store/flush_group.h"

#include <algorithm>

#include "platform/durable_file.h"

FlushGroup& FlushGroup::Instance() {
    // Never destroyed: detached session threads may still deliver while the process ends.
    static FlushGroup* group = new FlushGroup(platform::FlushDirectory);
    return *group;
}

void FlushGroup::Enroll(Ticket* ticket, const char* directory) {
    ticket->Directory = directory;
    ticket->Done = false;
    ticket->Flushed = false;
    ticket->Enrolled = true;
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_.push_back(ticket);
}

bool FlushGroup::Await(Ticket* ticket) {
    if (!ticket->Enrolled) return false;
    std::unique_lock<std::mutex> hold(mutex_);
    while (!ticket->Done) {
        // A ticket not done while no round is open is still waiting: its round is
        // the next one, and this thread opens it.
        if (!round_open_) BeginRound();
        if (next_job_ < jobs_.size()) RunJob(hold, next_job_++);
        else changed_.wait(hold);
    }
    ticket->Enrolled = false;
    return ticket->Flushed;
}

// Takes every waiting ticket and lists its distinct directories; the threads
// asleep in Await are woken to take some of them.
void FlushGroup::BeginRound() {
    round_open_ = true;
    round_.swap(waiting_);
    waiting_.clear();
    jobs_.clear();
    std::vector<std::string> directories;
    directories.reserve(round_.size());
    for (const Ticket* ticket : round_) directories.push_back(ticket->Directory);
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    jobs_.reserve(directories.size());
    for (std::string& directory : directories) jobs_.push_back(Job{std::move(directory), false});
    next_job_ = 0;
    jobs_left_ = jobs_.size();
    changed_.notify_all();
}

// Flushes one directory without the lock held; the last job to finish ends the round.
void FlushGroup::RunJob(std::unique_lock<std::mutex>& hold, std::size_t index) {
    std::string directory = jobs_[index].Directory;
    hold.unlock();
    bool flushed = flush_(directory.c_str());
    hold.lock();
    jobs_[index].Flushed = flushed;
    if (--jobs_left_ == 0) EndRound();
}

void FlushGroup::EndRound() {
    for (Ticket* ticket : round_) {
        auto at = std::lower_bound(jobs_.begin(), jobs_.end(), ticket->Directory,
                                   [](const Job& job, const std::string& name) { return job.Directory < name; });
        ticket->Flushed = at->Flushed;
        ticket->Done = true;
    }
    round_.clear();
    jobs_.clear();
    next_job_ = 0;
    ++rounds_;
    round_open_ = false;
    changed_.notify_all();
}

std::uint64_t FlushGroup::Rounds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return rounds_;
}
