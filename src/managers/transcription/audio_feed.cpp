/*
 * Hands each block of samples to up to three inboxes, with a separate copy for each one attached.
 * Every inbox has its own mutex, held during the send, so once a take or release has returned, the
 * feed sends nothing more to the consumer it removed. Two atomic flags let push_block skip inboxes
 * without locking. A separate slot holds one stop signal, which is taken out before it is set.
 */
#include "managers/transcription/audio_feed.h"

namespace managers::transcription {

void AudioFeed::push_block(std::span<const float> samples) {
    if (queue_enabled.load()) {
        std::lock_guard lk(queue_mu_);
        if (queue_inbox_) (void)queue_inbox_->send(SampleBlock(samples.begin(), samples.end()));
    }
    if (!active.load()) return;
    {
        std::lock_guard lk(first_mu_);
        if (first_inbox_)
            (void)first_inbox_->sender.send(LiveMessage{LiveMessage::Audio{SampleBlock(samples.begin(), samples.end())}});
    }
    std::lock_guard lk(second_mu_);
    if (second_inbox_)
        (void)second_inbox_->send(
            LiveHearingMessage{LiveHearingMessage::Audio{SampleBlock(samples.begin(), samples.end())}});
}

std::function<void(std::span<const float>)> AudioFeed::callback(std::shared_ptr<AudioFeed> feed) {
    return [feed = std::move(feed)](std::span<const float> s) { feed->push_block(s); };
}

std::function<void(std::span<const float>)> AudioFeed::borrowed_callback() {
    return [this](std::span<const float> s) { push_block(s); };
}

void AudioFeed::attach_worker(LiveWorker worker) {
    std::lock_guard lk(first_mu_);
    first_inbox_ = std::move(worker);
}

std::optional<LiveWorker> AudioFeed::take_live_worker() {
    // A push already past its own test of the flag can still deliver until the lock below is
    // taken.
    active.store(false);
    std::lock_guard lk(first_mu_);
    return std::exchange(first_inbox_, std::nullopt);
}

void AudioFeed::release_stream() {
    active.store(false);
    // Declared before the lock, so it is destroyed after the unlocking and the worker's sender is
    // not dropped while first_mu_ is held.
    std::optional<LiveWorker> dropped;
    std::lock_guard lk(first_mu_);
    dropped = std::exchange(first_inbox_, std::nullopt);
}

void AudioFeed::set_hearing(std::optional<platform::Sender<LiveHearingMessage>> sender) {
    std::lock_guard lk(second_mu_);
    second_inbox_ = std::move(sender);
}

std::optional<platform::Sender<LiveHearingMessage>> AudioFeed::take_hearing() {
    std::lock_guard lk(second_mu_);
    return std::exchange(second_inbox_, std::nullopt);
}

void AudioFeed::attach_queue(std::uint64_t recording, platform::Sender<SampleBlock> sender) {
    {
        std::lock_guard lk(queue_mu_);
        queue_inbox_.reset();
        queue_recording_ = recording;
        queue_inbox_ = std::move(sender);
    }
    queue_enabled.store(true);
}

bool AudioFeed::release_session_hold(std::uint64_t recording) {
    std::lock_guard lk(queue_mu_);
    // With recording 7 attached, a late release for 6 returns false and leaves 7 streaming.
    if (!queue_inbox_ || queue_recording_ != recording) return false;
    queue_inbox_.reset();
    queue_enabled.store(false);
    return true;
}

LiveStreamHandle::~LiveStreamHandle() {
    if (!finished_) {
        // The flag goes up before Abort is sent, so a worker that reads the message finds the
        // cancel already set.
        if (worker_.cancel) worker_.cancel->store(true);
        (void)worker_.sender.send(LiveMessage{LiveMessage::Abort{}});
    }
}

namespace {
std::mutex g_watch_mu;
std::shared_ptr<StopSignal> g_watch;
}  // namespace

void store_pending_watch(std::shared_ptr<StopSignal> signal) {
    std::lock_guard lk(g_watch_mu);
    g_watch = std::move(signal);
}

void stop_pending_watch() {
    std::shared_ptr<StopSignal> s;
    {
        std::lock_guard lk(g_watch_mu);
        s = std::exchange(g_watch, nullptr);
    }
    // Called after the slot's lock is released, so the signal's own mutex is not taken while
    // g_watch_mu is held.
    if (s) s->stop();
}

}  // namespace managers::transcription
