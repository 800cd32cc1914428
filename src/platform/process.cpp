// The work done before the process ends, the same on every platform.
#include "platform/process.h"

#include <atomic>

#include "platform/console.h"

namespace platform {
namespace {

std::atomic<void (*)()> g_before_end{nullptr};
std::atomic<bool> g_ending{false};

// The console gets this long to write what it has queued: a console nobody reads
// must not keep the process from ending.
constexpr int kConsoleDrainMs = 2000;

}  // namespace

void SetBeforeEnd(void (*work)()) { g_before_end.store(work); }

void RunBeforeEnd() {
    if (g_ending.exchange(true)) return;
    if (void (*work)() = g_before_end.load()) work();
    DrainConsole(kConsoleDrainMs);
}

}  // namespace platform
