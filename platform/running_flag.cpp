/*
 * Holds the job's running flag in one atomic, stored with release and loaded with acquire.
 */
#include "platform/running_flag.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> g_running{0};
}

int IsRunning() noexcept { return g_running.load(std::memory_order_acquire); }

void SetRunning(int value) noexcept { g_running.store(value, std::memory_order_release); }

}  // namespace platform
