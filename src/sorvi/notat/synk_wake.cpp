#include "sorvi/notat/synk_wake.h"

#include <mutex>
#include <optional>

namespace sorvi::notat::synk {
namespace {
std::mutex g_mu;
std::optional<platform::Sender<bool>>& slot() {
    static std::optional<platform::Sender<bool>> s;
    return s;
}
}  // namespace

void wake(bool note_changed) {
    std::lock_guard lk(g_mu);
    // A closed channel (the thread is gone) drops the message.
    if (slot()) (void)slot()->send(note_changed);
}

bool install_wake(platform::Sender<bool> sender) {
    std::lock_guard lk(g_mu);
    if (slot()) return false;
    slot() = std::move(sender);
    return true;
}

void reset_wake_for_tests() {
    std::lock_guard lk(g_mu);
    slot().reset();
}

}  // namespace sorvi::notat::synk
