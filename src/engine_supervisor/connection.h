#pragma once
// The supervisor's side of one worker process: start it (the running
// executable with "--transcribe-worker"), say Hello, load a model in it,
// hand request frames to a writer thread, take replies from a reader
// thread, collect its standard error, wait for a reply with a time limit,
// turn a worker that died or hangs into an error carrying its own last
// output, and stop, kill and reap it.
//
// One thread owns a WorkerProcess. Other threads reach a worker only
// through its WorkerHandle, and only to kill it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_supervisor/protocol.h"
#include "platform/base/channel.h"
#include "platform/system/process.h"

namespace engine_supervisor {

using protocol::DeviceInfo;
using protocol::LoadedInfo;

// Every time limit and wait of the worker connection and the engine thread.
struct TimeLimits {
    std::chrono::nanoseconds hello = std::chrono::seconds(60);
    std::chrono::nanoseconds load = std::chrono::seconds(180);
    std::chrono::nanoseconds collector_wait = std::chrono::seconds(1);  // for the stderr collector once the output closed
    std::chrono::nanoseconds exit_wait = std::chrono::seconds(1);       // for the exit once the output closed
    std::chrono::nanoseconds shutdown_wait = std::chrono::seconds(2);   // for the exit once the input closed
    std::chrono::nanoseconds run_floor_gpu = std::chrono::seconds(60);
    std::chrono::nanoseconds run_floor_cpu = std::chrono::seconds(300);
    std::chrono::nanoseconds run_min_gpu = std::chrono::seconds(30);
    std::chrono::nanoseconds run_min_cpu = std::chrono::seconds(120);
    std::chrono::nanoseconds stream_request = std::chrono::seconds(30);  // StreamBegin, StreamReset
};
TimeLimits time_limits();
// Tests shorten the limits; a real run never calls this.
void set_time_limits_for_testing(const TimeLimits& limits);

// "60s", "2.5s", "180ms", "1.5µs", "5ns": seconds (or the unit under one
// second) with up to nine decimals and no trailing zeros.
std::string short_duration(std::chrono::nanoseconds d);

struct WorkerError {
    enum class Kind { Spawn, Worker, Crashed, Timeout, Cancelled };
    Kind kind = Kind::Worker;
    std::string text;                          // Spawn, Worker, Crashed
    std::chrono::nanoseconds limit{};          // Timeout
    std::optional<taleverk::Transcript> partial;  // Worker: a run that stopped early

    // "failed to start transcription worker: {}", the text itself,
    // "transcription worker crashed ({})", "transcription worker did not
    // respond within {}", "cancelled".
    std::string to_string() const;
    static WorkerError make(Kind kind, std::string text = {}) {
        WorkerError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
    static WorkerError spawn(std::string text) { return make(Kind::Spawn, std::move(text)); }
    static WorkerError worker(std::string text) { return make(Kind::Worker, std::move(text)); }
    static WorkerError crashed(std::string text) { return make(Kind::Crashed, std::move(text)); }
    static WorkerError timeout(std::chrono::nanoseconds limit) {
        WorkerError e = make(Kind::Timeout);
        e.limit = limit;
        return e;
    }
    static WorkerError cancelled() { return make(Kind::Cancelled); }
    bool crashed_or_hung() const { return kind == Kind::Crashed || kind == Kind::Timeout; }
    // The engine's kind of error a worker's answer ends in after one of the
    // heads of protocol.h (out of memory, a file that is no model, ...); Other for
    // any other failure.
    taleverk::ErrorKind engine_kind() const;
};

// The running executable as it was when the first supervisor started, so
// that a worker is never started from a replaced binary. Its device number
// is kept whole.
struct ExecutableIdentity {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};
void record_executable_identity();
std::optional<ExecutableIdentity> executable_identity();
void set_executable_identity_for_testing(std::optional<ExecutableIdentity> identity);

class WorkerHandle;

struct ActiveRequest {
    std::string label;
    std::shared_ptr<WorkerHandle> handle;
};

// What a supervisor's engine thread, its callers and its workers share.
// Each lock guards its own field only; none is held while taking another,
// except that `active` is taken before a worker's frames or child lock.
class SupervisorState {
public:
    explicit SupervisorState(platform::system::Spawner& spawner = platform::system::process_spawner())
        : spawner(spawner) {}

    std::mutex loaded_mu;
    std::optional<LoadedInfo> loaded;  // under loaded_mu
    std::mutex device_list_mu;         // held while devices are listed
    std::mutex devices_mu;
    std::optional<std::vector<DeviceInfo>> devices;  // under devices_mu
    std::atomic<std::uint64_t> cancel_generation{0};
    std::mutex active_mu;
    std::optional<ActiveRequest> active;  // under active_mu
    std::atomic<std::uint64_t> load_generation{0};
    std::atomic<std::uint64_t> last_stream_id{0};
    std::atomic<bool> gpu_unavailable{false};
    const bool gpu_allowed = true;
    platform::system::Spawner& spawner;

    // Sets the GPU mark; logs the reason the first time only.
    void mark_gpu_unavailable(const std::string& reason);
    // Clears it (the accelerator or GPU device setting changed); logs only
    // when it was set.
    void clear_gpu_unavailable(const std::string& reason);
    // Keeps a worker's device list, logging when it differs in count, key or
    // index from the one kept.
    void store_devices(std::vector<DeviceInfo> devices);
};

// The parts of a worker that other threads may reach.
class WorkerHandle {
public:
    WorkerHandle(std::unique_ptr<platform::system::Child> child, platform::Sender<std::string> frames);
    pid_t pid() const { return pid_; }
    // Hands one whole frame to the writer thread; false when the slot was
    // emptied or the writer has ended.
    bool send_frame(std::string frame);
    // Empties the frames slot: the writer then closes the worker's input.
    void close_frames();
    // SIGKILL unless the worker has been reaped. Does not wait.
    void kill();
    platform::system::Child& child() { return *child_; }

private:
    const pid_t pid_;
    std::mutex frames_mu_;
    std::optional<platform::Sender<std::string>> frames_;
    std::unique_ptr<platform::system::Child> child_;
};

// The worker's last lines on its standard error (at most 64), oldest first.
class StderrTail {
public:
    static constexpr std::size_t kLines = 64;
    void push(std::string line);
    // The lines that are not structured log records.
    std::vector<std::string> native() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

class WorkerProcess {
public:
    static std::expected<WorkerProcess, WorkerError> spawn(const std::shared_ptr<SupervisorState>& state,
                                                           bool cpu_only, bool list_devices);
    static std::expected<WorkerProcess, WorkerError> spawn_with_model(const std::shared_ptr<SupervisorState>& state,
                                                                      const std::string& path,
                                                                      taleverk::BackendRequest backend,
                                                                      const protocol::DeviceChoice& device);

    WorkerProcess(WorkerProcess&&) noexcept = default;
    WorkerProcess& operator=(WorkerProcess&&) noexcept;
    ~WorkerProcess();

    bool send_frame(std::string frame);
    // The next reply; an Error reply becomes WorkerError::Worker. After the
    // limit the worker is killed (Timeout); a closed output is exit_error().
    std::expected<protocol::Response, WorkerError> recv_timeout(const protocol::Request& awaited,
                                                                std::chrono::nanoseconds limit);
    // The Crashed error of a worker whose output closed, after reaping or
    // killing it.
    WorkerError exit_error();
    std::vector<std::string> stderr_tail() const;
    // Closes the input, waits up to 2 s for the exit, else kills; reaps.
    void shutdown();

    pid_t pid() const;
    const std::optional<LoadedInfo>& loaded() const { return loaded_; }
    const std::shared_ptr<WorkerHandle>& handle() const { return handle_; }

private:
    WorkerProcess() = default;
    std::optional<platform::Receiver<protocol::Response>> replies_;
    std::optional<platform::Receiver<char>> stderr_done_;
    std::optional<LoadedInfo> loaded_;
    std::shared_ptr<WorkerHandle> handle_;
    std::shared_ptr<StderrTail> tail_;
};

// The longest standard-error line kept; the rest up to its line feed is dropped.
inline constexpr std::size_t kStderrLineLimit = 64 * 1024;

}  // namespace engine_supervisor
