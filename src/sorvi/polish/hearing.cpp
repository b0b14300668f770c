/*
 * Keeps the pending entry in one static slot that both functions swap under the same mutex.
 */
#include "sorvi/polish/hearing.h"

#include <mutex>
#include <utility>

namespace polish {
namespace {
std::mutex g_mu;
std::optional<PendingHearing>& slot() {
    static std::optional<PendingHearing> s;
    return s;
}
}  // namespace

void replace_pending_hearing(PendingHearing entry) {
    // Declared before the lock, so the replaced entry is destroyed after the mutex is released.
    std::optional<PendingHearing> old;
    std::lock_guard lk(g_mu);
    old = std::exchange(slot(), std::move(entry));
}

std::optional<PendingHearing> take_pending_hearing() {
    std::lock_guard lk(g_mu);
    return std::exchange(slot(), std::nullopt);
}

}  // namespace polish
