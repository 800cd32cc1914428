// FlushGroup.
#include "store/flush_group.h"

#include "platform/durable_file.h"

FlushGroup& FlushGroup::Instance() {
    // Never destroyed: detached session threads may still deliver while the process ends.
    static FlushGroup* group = new FlushGroup(platform::FlushDirectory);
    return *group;
}

void FlushGroup::Enroll(Ticket* ticket, const char* directory) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto [at, created] = lines_.try_emplace(directory);
    Line& line = at->second;
    // Written once: a flush of the line reads it without the lock.
    if (created) line.Directory = &at->first;
    ++line.Tickets;
    ticket->Place = &line;
    ticket->StartedBefore = line.Started;
}

bool FlushGroup::Await(Ticket* ticket) {
    if (ticket->Place == nullptr) return false;
    std::unique_lock<std::mutex> hold(mutex_);
    Line& line = *ticket->Place;
    // Flushes of one directory run one at a time, so flush number StartedBefore + 1,
    // the first that began after the enrolment, has ended once Ended reaches it.
    while (line.Ended <= ticket->StartedBefore) {
        if (!line.Flushing) Flush(hold, line);
        else line.Changed.wait(hold);
    }
    bool flushed = line.LastFlushed;
    ticket->Place = nullptr;
    if (--line.Tickets == 0 && !line.Flushing) lines_.erase(lines_.find(*line.Directory));
    return flushed;
}

bool FlushGroup::FlushRunning(const Ticket& ticket) {
    if (ticket.Place == nullptr) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    return ticket.Place->Flushing;
}

// Runs the directory's next flush without the lock held and wakes its waiters.
void FlushGroup::Flush(std::unique_lock<std::mutex>& hold, Line& state) {
    state.Flushing = true;
    ++state.Started;
    hold.unlock();
    bool flushed = flush_(state.Directory->c_str());
    hold.lock();
    state.LastFlushed = flushed;
    ++state.Ended;
    ++flushes_;
    state.Flushing = false;
    state.Changed.notify_all();
}

std::uint64_t FlushGroup::Flushes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return flushes_;
}
