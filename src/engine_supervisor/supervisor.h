#pragma once
// The application's only way to the speech engine. An EngineSupervisor owns
// one engine thread ("transcribe-engine"), which owns at most one worker
// process at a time and serves commands strictly one after another: load a
// model, unload it, transcribe a buffer, and run a live stream. It
// remembers the model it was asked to load, so that after a worker crashed
// or hung it starts a fresh one on its own; it retries a failed
// transcription once; after a failure on the GPU it loads models on the CPU
// from then on; every request gets a time limit that grows with its audio;
// and another thread can cancel the request in flight.
//
// Several supervisors may exist at once; they share nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_supervisor/connection.h"
#include "engine_supervisor/protocol.h"
#include "platform/base/channel.h"

namespace engine_supervisor {

struct EngineError {
    enum class Kind { Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string message;
    // A run that stopped early (aborted, truncated, repeating): what had
    // been transcribed until then.
    std::optional<taleverk::Transcript> partial;
    // Why, where it is known: the engine's kind of error (Other where the
    // answer named none), and whether the worker was lost instead (it did
    // not start, crashed, did not answer, or the engine thread has stopped).
    taleverk::ErrorKind engine_kind = taleverk::ErrorKind::Other;
    bool worker_lost = false;

    static EngineError failed(std::string message) {
        EngineError e;
        e.message = std::move(message);
        return e;
    }
    static EngineError cancelled() {
        EngineError e;
        e.kind = Kind::Cancelled;
        return e;
    }
    // WorkerError::Cancelled becomes Cancelled, every other its display text.
    static EngineError from_worker_error(const WorkerError& e);
    bool is_cancelled() const { return kind == Kind::Cancelled; }
    // The message; "cancelled" for a cancellation.
    std::string to_string() const { return is_cancelled() ? "cancelled" : message; }
};

// The model a Load asks for and the engine thread remembers for restarts.
struct ModelSpec {
    std::string path;
    taleverk::BackendRequest backend = taleverk::BackendRequest::Auto;
    protocol::DeviceChoice device;
};

// What a live stream's callback gets for every block the worker accepted.
struct LiveUpdate {
    std::optional<taleverk::StreamText> text;
    taleverk::StreamUpdate update;
    std::chrono::nanoseconds elapsed{};  // the feed request, from sending to the reply
};

struct StreamFinal {
    taleverk::StreamText text;
    std::optional<std::string> language;
    taleverk::StreamUpdate update;
    std::chrono::nanoseconds elapsed{};
};

// Runs on the engine thread, once per accepted block, in feed order; it must
// not wait for a reply of the same supervisor. An exception it lets out is
// logged and the stream goes on.
using LiveCallback = std::function<void(const LiveUpdate&)>;

// The time limit of a request for n samples: the larger of the audio's
// length times the factor and the minimum.
std::chrono::nanoseconds run_time_limit(double factor, std::chrono::nanoseconds minimum, std::uint64_t n_samples);
// The limit of a Run on the GPU or the CPU (run_time_limit with 10 or 20,
// then at least the floor of 60 s or 300 s).
std::chrono::nanoseconds run_limit(bool on_gpu, std::uint64_t n_samples);

// The stream's audio the worker holds uncommitted after a feed: the larger
// of received minus committed and buffered, never below 0. The next feed's
// limit counts it with the new block.
std::int64_t pending_ms_after(const taleverk::StreamUpdate& update);

namespace detail {
struct Command;
}  // namespace detail

class StreamHandle;

class EngineSupervisor {
public:
    // Starts the engine thread (no worker yet). The first start in a process
    // records the executable's identity. `spawner` starts the workers.
    static EngineSupervisor start(platform::system::Spawner& spawner = platform::system::process_spawner());
    EngineSupervisor(const EngineSupervisor&);
    EngineSupervisor(EngineSupervisor&&) noexcept;
    EngineSupervisor& operator=(const EngineSupervisor&) = delete;
    ~EngineSupervisor();

    // Transcribes on the engine thread and waits. `generation` is the
    // caller's snapshot of cancel_generation(), taken when its operation
    // began: a cancel since then answers Cancelled.
    std::expected<taleverk::Transcript, EngineError> transcribe(std::uint64_t generation, std::vector<float> samples,
                                                                taleverk::RunOptions options);
    std::uint64_t cancel_generation() const;

    std::expected<LoadedInfo, EngineError> load_model(ModelSpec spec);
    // Forgets the model at once (loaded_info() is empty on return) and asks
    // the engine thread to stop the worker; the receiver gets one message
    // when that is done. Absent when the engine thread has ended.
    std::optional<platform::Receiver<char>> unload();
    std::optional<LoadedInfo> loaded_info() const;
    // The compute devices, from the first worker of the process that listed
    // them or from a short-lived worker started for it; absent when none
    // could be listed ("compute devices could not be listed (see the log for why)").
    std::optional<std::vector<DeviceInfo>> list_compute_devices();
    // Ends the request in flight at once (its worker is killed) and answers
    // Cancelled to every command still carrying an older generation.
    void cancel_current();

    // Live streams. The id is next_stream_id(); `generation` the caller's
    // snapshot; `closed` is set by the handle when it is dropped unfinished.
    std::uint64_t next_stream_id();
    std::expected<StreamHandle, EngineError> begin_stream(taleverk::RunOptions run, taleverk::StreamOptions stream,
                                                          std::uint64_t stream_id, std::uint64_t generation,
                                                          LiveCallback callback,
                                                          std::shared_ptr<std::atomic<bool>> closed = nullptr);
    // Sends one block of the stream; no reply (the callback gets the result).
    void feed_stream(std::uint64_t stream_id, std::vector<float> block);

    const std::shared_ptr<SupervisorState>& state() const { return state_; }

private:
    EngineSupervisor(platform::Sender<detail::Command> commands, std::shared_ptr<SupervisorState> state);
    platform::Sender<detail::Command> commands_;
    std::shared_ptr<SupervisorState> state_;
    friend class StreamHandle;
};

// A live stream's handle; it keeps the engine thread running while it lives.
// Dropping it unfinished stops feeding the stream and drops it.
class StreamHandle {
public:
    StreamHandle(StreamHandle&& o) noexcept;
    StreamHandle& operator=(StreamHandle&&) = delete;
    ~StreamHandle();

    void feed(std::vector<float> block);
    // Ends the stream: its final result; nothing when the stream had ended
    // without one (a lost worker); Cancelled when nothing came because a
    // cancel overtook the stream.
    std::expected<std::optional<StreamFinal>, EngineError> finalize(bool want_language);

    std::uint64_t id() const { return id_; }
    std::uint64_t generation() const { return generation_; }

private:
    friend class EngineSupervisor;
    StreamHandle(platform::Sender<detail::Command> commands, std::shared_ptr<SupervisorState> state,
                 std::shared_ptr<std::atomic<bool>> closed, std::uint64_t id, std::uint64_t generation);
    platform::Sender<detail::Command> commands_;
    std::shared_ptr<SupervisorState> state_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::uint64_t id_;
    std::uint64_t generation_;
    bool finished_ = false;
};

}  // namespace engine_supervisor
