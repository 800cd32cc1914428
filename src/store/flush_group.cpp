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
        // A ticket not done while nobody flushes is still waiting: its round is
        // the next one, and this thread runs it.
        if (!flushing_) RunRound(hold);
        else round_over_.wait(hold);
    }
    ticket->Enrolled = false;
    return ticket->Flushed;
}

// Takes every waiting ticket, flushes each distinct directory once without the
// lock held, and hands out the results.
void FlushGroup::RunRound(std::unique_lock<std::mutex>& hold) {
    flushing_ = true;
    std::vector<Ticket*> round;
    round.swap(waiting_);
    std::vector<std::string> directories;
    directories.reserve(round.size());
    for (const Ticket* ticket : round) directories.push_back(ticket->Directory);
    hold.unlock();

    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    std::vector<char> flushed(directories.size());
    for (std::size_t i = 0; i < directories.size(); ++i) flushed[i] = flush_(directories[i].c_str()) ? 1 : 0;

    hold.lock();
    for (Ticket* ticket : round) {
        auto at = std::lower_bound(directories.begin(), directories.end(), ticket->Directory);
        ticket->Flushed = flushed[static_cast<std::size_t>(at - directories.begin())] != 0;
        ticket->Done = true;
    }
    ++rounds_;
    flushing_ = false;
    round_over_.notify_all();
}

std::uint64_t FlushGroup::Rounds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return rounds_;
}
