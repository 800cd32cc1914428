// The work done before the process ends, the same on every platform.
#include "platform/process.h"

#include <atomic>
#include <mutex>

#include "base/limits.h"
#include "platform/console.h"

namespace platform {
namespace {

std::atomic<void (*)()> g_before_end{nullptr};
std::atomic<void (*)()> g_reload{nullptr};

}  // namespace

void SetBeforeEnd(void (*work)()) { g_before_end.store(work); }

// Every way to the end comes here; a second one (a signal during exit) waits
// until the first has done the work, so neither ends the process before it.
void RunBeforeEnd() {
    static std::once_flag done;
    std::call_once(done, [] {
        RestoreTerminal();  // first: the work may take a while, and the operator has the terminal back
        if (void (*work)() = g_before_end.load()) work();
        DrainConsole(limits::kConsoleDrainMs);
    });
}

void SetReload(void (*reload)()) { g_reload.store(reload); }

void RunReload() {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> hold(one_at_a_time);
    if (void (*reload)() = g_reload.load()) reload();
}

}  // namespace platform
