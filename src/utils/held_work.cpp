/*
 * Queues callables under one mutex until a flag flips for good, then runs them with the mutex let
 * go, so that work may itself call add or release without deadlock.
 */
#include "utils/held_work.h"

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace utils {

void HeldWork::add(std::function<void()> work) {
    {
        std::lock_guard lk(mu_);
        if (!released_) {
            held_.push_back(std::move(work));
            return;
        }
    }
    work();
}

void HeldWork::release() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lk(mu_);
        if (released_) return;
        released_ = true;
        held.swap(held_);
    }
    cv_.notify_all();
    for (auto& w : held) {
        // A std::exception ends only its own item; those after it still run.
        try {
            w();
        } catch (const std::exception& e) {
            platform::log::error("orvik_app_lib", "start-up work failed: {}", e.what());
        }
    }
}

bool HeldWork::released() {
    std::lock_guard lk(mu_);
    return released_;
}

void HeldWork::release_after(std::chrono::milliseconds bound) {
    try {
        // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the object; the catch
        // below then releases at once.
        platform::spawn_named("held-work", [self = shared_from_this(), bound] {
            {
                std::unique_lock lk(self->mu_);
                // The flag is tested before waiting too, so an earlier release is not missed.
                if (self->cv_.wait_for(lk, bound, [&] { return self->released_; })) return;
            }
            platform::log::info("orvik_app_lib", "start-up work released after {} ms without a first view", bound.count());
            self->release();
        }).detach();
    } catch (const std::exception&) {
        release();  // no thread for the bound: nothing is held
    }
}

}  // namespace utils
