#pragma once
// A many-sender channel. The channel closes when the last Sender is gone (or
// on close()); receivers then drain what is queued and get nullopt.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

template <class T>
class Channel;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool closed = false;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the channel is closed (the value is dropped).
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return true;
    }
    // As send, but a closed channel gives the value back.
    std::optional<T> send_or_return(T value) const {
        if (!s_) return value;
        {
            std::lock_guard lk(s_->mu);
            if (s_->closed) return value;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return std::nullopt;
    }
    void reset() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            if (--s_->senders == 0) s_->closed = true;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    // Blocks until a value comes or the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->closed; });
        return pop(lk);
    }
    // nullopt on time-out as well; timed_out() tells the two apart.
    std::optional<T> recv_for(std::chrono::nanoseconds timeout, bool* timed_out = nullptr) {
        std::unique_lock lk(s_->mu);
        bool ready = s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->closed; });
        if (timed_out) *timed_out = !ready;
        if (!ready) return std::nullopt;
        return pop(lk);
    }
    std::optional<T> try_recv() {
        std::unique_lock lk(s_->mu);
        return pop(lk);
    }
    void close() {
        {
            std::lock_guard lk(s_->mu);
            s_->closed = true;
        }
        s_->cv.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(s_->mu);
        return s_->closed && s_->queue.empty();
    }

private:
    // GCC 12, inlining the move of a std::variant, reports the alternatives
    // the value does not hold as maybe uninitialized; none is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
#pragma GCC diagnostic pop
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace platform
