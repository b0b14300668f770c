#pragma once
// The fan-out of captured audio while a recording runs: every block the
// recorder delivers is copied to the live worker, the live second hearing
// and the cloud stream, whichever are attached. A consumer that has gone
// away is skipped; the recorder's callback never waits for one.
//
// Also the process-wide slot of the auto-correction watch's stop signal.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "managers/transcription/types.h"

namespace managers::transcription {

using SampleBlock = std::vector<float>;

// The live worker's inbox: its message sender and its cancel flag.
struct LiveWorker {
    platform::Sender<LiveMessage> sender;
    CancelFlag cancel;
};

class AudioFeed {
public:
    // Set while a live worker listens for the current recording; the two
    // live inboxes receive blocks only while it is set.
    std::atomic<bool> active{false};
    // The cloud inbox receives blocks only while this is set.
    std::atomic<bool> queue_enabled{false};

    // The recorder's callback.
    void push_block(std::span<const float> samples);
    // The callback as the recorder registers it: one owning a counted handle
    // on the feed, one borrowing it (the caller keeps the feed alive).
    static std::function<void(std::span<const float>)> callback(std::shared_ptr<AudioFeed> feed);
    std::function<void(std::span<const float>)> borrowed_callback();

    // The live worker's inbox. attach_worker replaces what it held.
    void attach_worker(LiveWorker worker);
    // Clears `active`, then takes the worker out (the inbox is left empty).
    std::optional<LiveWorker> take_live_worker();
    // Clears `active` and empties the worker's inbox.
    void release_stream();

    // The live hearing's inbox. set_hearing drops what it held.
    void set_hearing(std::optional<platform::Sender<LiveHearingMessage>> sender);
    std::optional<platform::Sender<LiveHearingMessage>> take_hearing();

    // The cloud stream's inbox: drops the sender it held, stores the
    // recording's number and the new sender, then sets `queue_enabled`.
    void attach_queue(std::uint64_t recording, platform::Sender<SampleBlock> sender);
    // Only when a sender is attached for this recording: drops it (closing
    // the channel when it was the last one), empties the slot and clears
    // `queue_enabled`. True when it did.
    bool release_session_hold(std::uint64_t recording);

private:
    std::mutex first_mu_;
    std::optional<LiveWorker> first_inbox_;
    std::mutex second_mu_;
    std::optional<platform::Sender<LiveHearingMessage>> second_inbox_;
    std::mutex queue_mu_;
    std::uint64_t queue_recording_ = 0;
    std::optional<platform::Sender<SampleBlock>> queue_inbox_;
};

// A live stream as the code that started it holds it. Dropping it while
// unfinished sets the worker's stop flag and sends it Abort.
class LiveStreamHandle {
public:
    LiveStreamHandle(LiveWorker worker, std::uint64_t id) : worker_(std::move(worker)), id_(id) {}
    LiveStreamHandle(LiveStreamHandle&&) noexcept = default;
    LiveStreamHandle& operator=(LiveStreamHandle&&) = delete;
    ~LiveStreamHandle();

    const LiveWorker& worker() const { return worker_; }
    std::uint64_t id() const { return id_; }
    void set_finished() { finished_ = true; }

private:
    LiveWorker worker_;
    std::uint64_t id_;
    bool finished_ = false;
};

// The stop signal of a running auto-correction watch: a flag under a mutex
// with a condition variable.
struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    void stop() {
        {
            std::lock_guard lk(mu);
            stopped = true;
        }
        cv.notify_all();
    }
};

// The watch stores its signal when it starts (replacing what was there).
void store_pending_watch(std::shared_ptr<StopSignal> signal);
// Takes the signal out of the slot and, when there was one, sets it.
void stop_pending_watch();

}  // namespace managers::transcription
