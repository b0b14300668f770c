/*
 * Spreads a one-way cancel signal through shared State: the flag is set, waiters wake, callbacks
 * run, then child tokens go through the same steps. The lock mu guards the flag and the children,
 * cb_mu the callbacks. Where both are held together, cb_mu is taken first.
 */
#include "platform/base/cancellation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

struct CancellationToken::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
    // Callbacks run under their own lock, which an unsubscribe also takes.
    std::mutex cb_mu;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 0;

    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lk(mu);
            if (cancelled) return;
            cancelled = true;
            kids.swap(children);
        }
        cv.notify_all();
        {
            // mu is free here, so a callback may ask is_cancelled(); cb_mu is held, so it must not
            // subscribe to this token or reset one of its subscriptions.
            std::lock_guard cb(cb_mu);
            for (auto& [id, fn] : callbacks) fn();
            callbacks.clear();
        }
        for (auto& w : kids)
            if (auto k = w.lock()) k->cancel();
    }
};

void CancellationToken::Subscription::reset() {
    if (!state_) return;
    {
        // Waits for callbacks that are running, so once reset() returns this one is neither
        // running nor going to run. An id already cleared is simply not found.
        std::lock_guard cb(state_->cb_mu);
        state_->callbacks.erase(id_);
    }
    state_.reset();
}

CancellationToken::Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
CancellationToken::Subscription& CancellationToken::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
    }
    return *this;
}
CancellationToken::Subscription::~Subscription() { reset(); }

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
    std::lock_guard lk(state_->mu);
    return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
    auto kid = std::make_shared<State>();
    {
        std::lock_guard lk(state_->mu);
        if (!state_->cancelled) {
            // Children are held weakly; clearing out dead ones here keeps the list from growing
            // with short-lived tokens.
            std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
            state_->children.push_back(kid);
            return CancellationToken(kid);
        }
    }
    kid->cancel();
    return CancellationToken(kid);
}

bool CancellationToken::wait_for(std::chrono::nanoseconds d) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, d, [&] { return state_->cancelled; });
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> fn) const {
    Subscription sub;
    {
        // With both locks held, the callback is either stored before cancel() sets the flag, and
        // run by it, or finds the flag set and runs below on this thread, with an empty
        // Subscription returned.
        std::lock_guard cb(state_->cb_mu);
        std::lock_guard lk(state_->mu);
        if (!state_->cancelled) {
            const auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            sub.state_ = state_;
            sub.id_ = id;
            return sub;
        }
    }
    fn();
    return sub;
}

}  // namespace platform
