/*
 * Runs transcription requests in a separate worker process and recovers when that process crashes,
 * hangs or is cancelled. Callers' handles turn each call into a command on one channel; a single
 * engine thread serves the commands in order, and it alone owns the model, the worker and the live
 * stream. A blocking call carries a reply channel, while stream blocks and drops are sent without
 * one. The two sides also share a state object holding the published model info, the request in
 * flight and a cancel generation. Callers pass the generation they started under, and work from an
 * older generation is refused, even if it was still queued.
 */
#include "engine_supervisor/supervisor.h"

#include <cmath>
#include <stdexcept>

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace engine_supervisor {

namespace log = platform::log;
using namespace std::chrono;
using protocol::Request;
using protocol::Response;
namespace req = protocol::request;
namespace resp = protocol::response;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::engine_supervisor::supervisor";
constexpr std::string_view kStopped = "the transcription engine has stopped";
constexpr std::string_view kNoModel = "no transcription model is loaded";

std::string unexpected_text(const Response& r) {
    return "unexpected transcription worker response: " + protocol::debug_text(r);
}
}  // namespace

// A cancel becomes the plain cancelled error, without partial text or engine kind. worker_lost
// covers a worker that never started as well as one that crashed or hung; an error the worker
// itself answered leaves it false.
EngineError EngineError::from_worker_error(const WorkerError& e) {
    if (e.kind == WorkerError::Kind::Cancelled) return cancelled();
    EngineError out = failed(e.to_string());
    out.partial = e.partial;
    out.engine_kind = e.engine_kind();
    out.worker_lost = e.kind == WorkerError::Kind::Spawn || e.crashed_or_hung();
    return out;
}

// Scales the limit with the audio length at 16 kHz: 160000 samples are 10 s, so a factor of 10
// gives 100 s. Short audio gets `minimum` instead.
nanoseconds run_time_limit(double factor, nanoseconds minimum, std::uint64_t n_samples) {
    const double seconds = static_cast<double>(n_samples) / 16000.0 * factor;
    const double ns = std::min(seconds * 1e9, static_cast<double>(nanoseconds::max().count()));
    return std::max(nanoseconds(static_cast<nanoseconds::rep>(ns)), minimum);
}

// The CPU gets twice the time per second of audio. The floors apply to whole runs only; stream
// feeds and finalizes call run_time_limit directly with just the minimum.
nanoseconds run_limit(bool on_gpu, std::uint64_t n_samples) {
    const TimeLimits l = time_limits();
    return on_gpu ? std::max(run_time_limit(10, l.run_min_gpu, n_samples), l.run_floor_gpu)
                  : std::max(run_time_limit(20, l.run_min_cpu, n_samples), l.run_floor_cpu);
}

// Audio the worker has received but not yet settled, taken as the larger of two measures. With
// 5000 ms received, 3200 committed and 1000 buffered, the result is 1800. The 0 keeps it from
// going negative, which the casts to unsigned in feed and finalize rely on.
std::int64_t pending_ms_after(const taleverk::StreamUpdate& u) {
    return std::max<std::int64_t>({u.input_received_ms - u.audio_committed_ms, u.buffered_ms, 0});
}

// ---- commands -------------------------------------------------------------------

namespace detail {

// The reply end of a command. A slot destroyed without a send wakes its caller with nothing, so
// each serve path with a slot should send exactly once.
template <class T>
using Slot = platform::Sender<T>;

struct LoadCmd {
    ModelSpec spec;
    Slot<std::expected<LoadedInfo, EngineError>> reply;
};
struct UnloadCmd {
    Slot<char> reply;
};
struct RunCmd {
    std::vector<float> samples;
    taleverk::RunOptions options;
    std::uint64_t generation;
    Slot<std::expected<taleverk::Transcript, EngineError>> reply;
};
struct StreamStartCmd {
    taleverk::RunOptions run;
    taleverk::StreamOptions stream;
    std::uint64_t id;
    std::uint64_t generation;
    // Shared with the caller's StreamHandle, which sets it on destruction so that blocks already
    // queued are skipped.
    std::shared_ptr<std::atomic<bool>> closed;
    LiveCallback callback;
    Slot<std::expected<void, EngineError>> reply;
};
// Has no reply slot: a block that cannot be used is dropped, and the sender is not told.
struct StreamFeedCmd {
    std::uint64_t id;
    std::vector<float> samples;
};
struct StreamFinalizeCmd {
    std::uint64_t id;
    std::uint64_t generation;
    bool want_language;
    Slot<std::optional<StreamFinal>> reply;
};
struct StreamDropCmd {
    std::uint64_t id;
};

struct Command {
    std::variant<LoadCmd, UnloadCmd, RunCmd, StreamStartCmd, StreamFeedCmd, StreamFinalizeCmd, StreamDropCmd> c;
};

}  // namespace detail

namespace {

using namespace detail;

// The stream currently open in the worker. It exists only after the worker has answered Ok to the
// begin request, and it is cleared before any reset or finalize is sent.
struct LiveStream {
    std::shared_ptr<std::atomic<bool>> closed;
    LiveCallback callback;
    std::uint64_t id;
    std::uint64_t generation;
    // Unsettled audio after the last successful feed, in milliseconds. It lengthens the time limit
    // of the next feed or finalize, since that request may have to work through it.
    std::int64_t pending_ms = 0;
};

// All members except the shared state are touched by the engine thread alone and need no lock.
// model_ without worker_ is a normal condition: the worker failed, and ensure_worker starts
// another for the next request that needs one.
class EngineThread {
public:
    explicit EngineThread(std::shared_ptr<SupervisorState> state) : state_(std::move(state)) {}

    void run(platform::Receiver<Command> commands) {
        // However the thread ends, later commands are refused and queued ones
        // dropped, so that no caller waits for a reply that cannot come.
        struct Closer {
            platform::Receiver<Command>& rx;
            ~Closer() {
                // Closing before draining means that nothing can be queued behind the last
                // try_recv.
                rx.close();
                while (rx.try_recv()) {
                }
            }
        } closer{commands};
        while (auto cmd = commands.recv()) std::visit([&](auto& c) { serve(c); }, cmd->c);
        // Reached once recv yields nothing more. It runs before the closer's destructor, so the
        // worker is gone before leftover commands are dropped.
        stop_worker();
    }

private:
    // -- model and worker --

    void serve(LoadCmd& c) {
        // Must come before the assignment to model_, because stop_worker clears that too. The old
        // model is therefore gone even if the new one fails to load.
        stop_worker();
        model_ = c.spec;
        auto info = start_worker();
        // A failed load leaves no model behind, so later requests answer that none is loaded
        // instead of trying the same load again.
        if (!info) model_.reset();
        c.reply.send(std::move(info));
    }

    void serve(UnloadCmd& c) {
        stop_worker();
        // Counts the unloads served, while load_generation counts those asked for. They differ
        // exactly while an unload is still queued, which start_worker checks before publishing.
        ++unloads_seen_;
        c.reply.send(0);
    }

    void stop_worker() {
        // The stream lives inside the worker, so no reset request is needed when the whole process
        // goes.
        live_.reset();
        if (worker_) {
            const auto start = steady_clock::now();
            const pid_t pid = worker_->pid();
            worker_.reset();
            if (log::enabled(log::Level::debug))
                log::debug(kTarget, "Transcription worker (pid {}) stopped in {}ms", pid,
                           duration_cast<milliseconds>(steady_clock::now() - start).count());
        }
        model_.reset();
        std::lock_guard lk(state_->loaded_mu);
        state_->loaded.reset();
    }

    // A worker's failure that says its GPU backends did not work: answers of
    // a worker whose backends could not start or ran out of memory.
    static bool is_backend_failure(const WorkerError& e) {
        if (e.kind == WorkerError::Kind::Worker && e.text.starts_with(protocol::kBackendsFailed)) return true;
        const auto kind = e.engine_kind();
        return kind == taleverk::ErrorKind::OutOfMemory || kind == taleverk::ErrorKind::Backend;
    }

    // Starts a worker for model_ and publishes its info. It tries the requested backend first and
    // falls back to the CPU at most once. On failure worker_ stays empty, and clearing model_ is
    // left to the caller.
    std::expected<LoadedInfo, EngineError> start_worker() {
        if (!model_) return std::unexpected(EngineError::failed(std::string(kNoModel)));
        const auto start = steady_clock::now();
        auto backend = model_->backend;
        auto device = model_->device;
        // A device chosen by index is binding: neither the earlier GPU failure nor a failure now
        // moves such a model to the CPU.
        const bool indexed = device.kind == protocol::DeviceChoice::Kind::Index;
        if (backend != taleverk::BackendRequest::Cpu && !indexed &&
            state_->gpu_unavailable.load(std::memory_order_acquire)) {
            log::info(kTarget, "Loading the transcription model on CPU: the GPU failed earlier");
            backend = taleverk::BackendRequest::Cpu;
            device = protocol::DeviceChoice::automatic();
        }
        auto w = WorkerProcess::spawn_with_model(state_, model_->path, backend, device);
        // Only failures that point at the GPU earn a second try: a crash, a hang, or an answer
        // naming the backends or memory. Other load errors are returned as they are, since the CPU
        // would not change them by this rule.
        if (!w && backend != taleverk::BackendRequest::Cpu && state_->gpu_allowed && !indexed &&
            (w.error().crashed_or_hung() || is_backend_failure(w.error()))) {
            state_->mark_gpu_unavailable("a worker for '" + model_->path + "' with GPU backends " + w.error().to_string());
            log::warn(kTarget, "Retrying in a CPU-only worker");
            w = WorkerProcess::spawn_with_model(state_, model_->path, taleverk::BackendRequest::Cpu,
                                                protocol::DeviceChoice::automatic());
        }
        if (!w) return std::unexpected(EngineError::from_worker_error(w.error()));
        if (log::enabled(log::Level::debug))
            log::debug(kTarget, "Worker (pid {}) spawned and loaded the model in {}ms", w->pid(),
                       duration_cast<milliseconds>(steady_clock::now() - start).count());
        // Copied out before the worker is moved into worker_ below.
        LoadedInfo info = *w->loaded();
        {
            std::lock_guard lk(state_->loaded_mu);
            // An unload asked for after this load waits in the channel: it wins.
            if (state_->load_generation.load() == unloads_seen_) state_->loaded = info;
        }
        worker_ = std::move(*w);
        return info;
    }

    // Called before requests that need a worker; it does nothing while one is held. If the restart
    // fails, the model and the published info are both dropped, so loaded_info() stops reporting a
    // model that cannot be used.
    std::expected<void, EngineError> ensure_worker() {
        if (worker_) return {};
        if (!model_) return std::unexpected(EngineError::failed(std::string(kNoModel)));
        log::info(kTarget, "Starting a fresh transcription worker for the loaded model");
        auto info = start_worker();
        if (!info) {
            model_.reset();
            std::lock_guard lk(state_->loaded_mu);
            state_->loaded.reset();
            return std::unexpected(info.error());
        }
        return {};
    }

    bool on_gpu() const { return worker_ && worker_->loaded() && worker_->loaded()->on_gpu; }

    // Discards the failed worker; true when it ran on the GPU (then marked
    // unavailable, unless the model names its device by index).
    bool on_worker_failure(std::string_view op, const WorkerError& e) {
        if (!worker_) return false;
        // A copy, because the reset on the next line destroys the worker that owns the original.
        // model_ is kept on purpose, so that ensure_worker can start again.
        const std::optional<LoadedInfo> info = worker_->loaded();
        worker_.reset();
        if (!info || !info->on_gpu) return false;
        if (model_ && model_->device.kind == protocol::DeviceChoice::Kind::Index) return true;
        state_->mark_gpu_unavailable(e.to_string() + " during " + std::string(op) + " on GPU '" + info->device + "' (" +
                                     info->backend + ")");
        return true;
    }

    // -- requests --

    // A request the cancel can stop: registered as the one in flight.
    std::expected<Response, WorkerError> request(const Request& r, std::span<const float> samples, nanoseconds limit,
                                                 std::uint64_t generation) {
        if (!worker_) throw std::logic_error("caller ensured a worker");
        auto frame = protocol::encode_request(r, samples);
        // Nothing has been sent yet, so the worker is still usable and the error is of the kind
        // that does not discard it.
        if (!frame) return std::unexpected(WorkerError::worker(frame.error()));
        bool sent;
        {
            // The check, the send and the registration form one step under active_mu.
            // cancel_current raises the generation before taking this lock, so it either makes the
            // check fail or finds the request registered and kills its worker. Registering after
            // releasing the lock would let a cancel slip between them.
            std::lock_guard lk(state_->active_mu);
            if (state_->cancel_generation.load() != generation) return std::unexpected(WorkerError::cancelled());
            sent = worker_->send_frame(std::move(*frame));
            state_->active = ActiveRequest{std::string(protocol::label(r)), worker_->handle()};
        }
        auto outcome = sent ? worker_->recv_timeout(r, limit) : std::expected<Response, WorkerError>(
                                                                    std::unexpected(worker_->exit_error()));
        std::optional<ActiveRequest> was;
        {
            std::lock_guard lk(state_->active_mu);
            // Whoever swaps the entry out first decides the outcome. An empty `was` means
            // cancel_current got there before this thread.
            was.swap(state_->active);
        }
        if (!was) {
            // A cancel took it and killed the worker.
            worker_.reset();
            return std::unexpected(WorkerError::cancelled());
        }
        // The generation may have risen while the entry was still here: the cancel came too late
        // to kill anything. The answer is discarded, but a worker that is still healthy is kept
        // for the next request.
        if (state_->cancel_generation.load() == generation) return outcome;
        if (!outcome && outcome.error().crashed_or_hung()) worker_.reset();
        return std::unexpected(WorkerError::cancelled());
    }

    // A request outside the cancellation: stream begin and reset.
    std::expected<Response, WorkerError> plain_request(const Request& r, nanoseconds limit) {
        auto frame = protocol::encode_request(r);
        if (!frame) return std::unexpected(WorkerError::worker(frame.error()));
        if (!worker_->send_frame(std::move(*frame))) return std::unexpected(worker_->exit_error());
        return worker_->recv_timeout(r, limit);
    }

    // The limit is computed on each call from the current worker, so a retry that moved from GPU
    // to CPU gets the longer CPU limit. The samples are only borrowed and stay in the command for
    // that retry.
    std::expected<Response, WorkerError> run_once(RunCmd& c) {
        return request(req::Run{c.options}, c.samples, run_limit(on_gpu(), c.samples.size()), c.generation);
    }

    void serve(RunCmd& c) {
        // A run takes over the worker, so an open stream is ended first, even if the run then
        // turns out to be cancelled.
        if (live_) {
            live_.reset();
            reset_stream();
        }
        const std::uint64_t now = state_->cancel_generation.load();
        if (c.generation != now) return (void)c.reply.send(std::unexpected(EngineError::cancelled()));
        if (auto st = ensure_worker(); !st) return (void)c.reply.send(std::unexpected(st.error()));
        auto outcome = run_once(c);
        if (outcome) {
            if (auto* t = std::get_if<resp::Transcript>(&*outcome)) return (void)c.reply.send(std::move(t->transcript));
            return (void)c.reply.send(std::unexpected(EngineError::failed(unexpected_text(*outcome))));
        }
        WorkerError error = outcome.error();
        // The worker answered with an error or the request was cancelled; running the same audio
        // again is not attempted.
        if (!error.crashed_or_hung()) return (void)c.reply.send(std::unexpected(EngineError::from_worker_error(error)));
        const bool was_gpu = on_worker_failure("transcription", error);
        const bool indexed = model_ && model_->device.kind == protocol::DeviceChoice::Kind::Index;
        // A crash is retried on either kind of device. A hang is retried only if it happened on
        // the GPU, where the next worker starts on the CPU; a hang on the CPU would just cost the
        // full time limit again.
        const bool retry = !indexed && (error.kind == WorkerError::Kind::Crashed || was_gpu);
        if (!retry) return (void)c.reply.send(std::unexpected(EngineError::from_worker_error(error)));

        log::warn(kTarget, "Retrying the transcription in a fresh worker");
        // Avoids starting a worker and loading the model for a request that was cancelled in the
        // meantime.
        if (c.generation != state_->cancel_generation.load())
            return (void)c.reply.send(std::unexpected(EngineError::cancelled()));
        if (auto st = ensure_worker(); !st) return (void)c.reply.send(std::unexpected(st.error()));
        auto second = run_once(c);
        if (second) {
            if (auto* t = std::get_if<resp::Transcript>(&*second)) return (void)c.reply.send(std::move(t->transcript));
            return (void)c.reply.send(std::unexpected(EngineError::failed(unexpected_text(*second))));
        }
        // No third attempt follows. The failed worker is still discarded, so the next command
        // starts with a fresh one.
        if (second.error().crashed_or_hung()) on_worker_failure("transcription", second.error());
        c.reply.send(std::unexpected(EngineError::from_worker_error(second.error())));
    }

    // -- live streams --

    void reset_stream() {
        if (!worker_) return;
        auto r = plain_request(req::StreamReset{}, time_limits().stream_request);
        if (r) return;
        // The worker answered, so it is alive and is kept. Any other failure leaves its condition
        // unknown and it is discarded.
        if (r.error().kind == WorkerError::Kind::Worker) {
            if (log::enabled(log::Level::debug)) log::debug(kTarget, "Stream reset: {}", r.error().text);
            return;
        }
        on_worker_failure("stream reset", r.error());
    }

    void end_live_with_reset() {
        live_.reset();
        reset_stream();
    }

    // Replaces whatever stream was open. The callback is moved into live_ only after the worker's
    // Ok, so no update can be delivered for a stream that failed to start.
    void serve(StreamStartCmd& c) {
        if (live_) end_live_with_reset();
        if (c.generation != state_->cancel_generation.load())
            return (void)c.reply.send(std::unexpected(EngineError::cancelled()));
        if (auto st = ensure_worker(); !st) return (void)c.reply.send(std::unexpected(st.error()));
        if (!worker_) throw std::logic_error("worker was just ensured");
        auto r = plain_request(req::StreamBegin{c.run, c.stream}, time_limits().stream_request);
        if (r) {
            if (std::holds_alternative<resp::Ok>(*r)) {
                live_ = LiveStream{c.closed, std::move(c.callback), c.id, c.generation, 0};
                return (void)c.reply.send({});
            }
            return (void)c.reply.send(std::unexpected(EngineError::failed(unexpected_text(*r))));
        }
        if (r.error().crashed_or_hung()) on_worker_failure("stream start", r.error());
        c.reply.send(std::unexpected(EngineError::from_worker_error(r.error())));
    }

    void serve(StreamFeedCmd& c) {
        // Drops blocks of an ended or replaced stream, of a handle already destroyed, or from
        // before a cancel. A missing worker is not restarted here, because a new process would
        // know nothing of the stream.
        if (!live_ || live_->id != c.id || (live_->closed && live_->closed->load(std::memory_order_acquire)) ||
            live_->generation != state_->cancel_generation.load() || !worker_)
            return;
        // 16 samples make one millisecond. A block of 1600 samples with 500 ms pending counts as
        // 1600 + 8000 = 9600 samples, or 0.6 s, which gives 6 s on the GPU unless the minimum is
        // higher.
        const std::uint64_t n = c.samples.size() + 16 * static_cast<std::uint64_t>(live_->pending_ms);
        const TimeLimits l = time_limits();
        const nanoseconds limit = on_gpu() ? run_time_limit(10, l.run_min_gpu, n) : run_time_limit(20, l.run_min_cpu, n);
        const auto start = steady_clock::now();
        auto r = request(req::Feed{}, c.samples, limit, live_->generation);
        const auto elapsed = steady_clock::now() - start;
        if (r) {
            auto* fed = std::get_if<resp::Fed>(&*r);
            if (fed == nullptr) return log::warn(kTarget, "Stream feed failed: {}", unexpected_text(*r));
            const auto& u = fed->update;
            live_->pending_ms = pending_ms_after(u);
            // The callback runs on the engine thread and holds up the commands behind it. It must
            // not make a blocking call on the supervisor, which would wait for this same thread.
            // Exceptions stop here so that they cannot end the thread.
            try {
                live_->callback(LiveUpdate{std::move(fed->text), u, duration_cast<nanoseconds>(elapsed)});
            } catch (...) {
                log::error(kTarget, "Live transcription callback panicked");
            }
            return;
        }
        const WorkerError& e = r.error();
        // An error answered by the worker loses this block only; the stream stays open and later
        // blocks are still sent.
        if (e.kind == WorkerError::Kind::Worker) return log::warn(kTarget, "Stream feed failed: {}", e.text);
        // live_ may stay set after a cancel. The generation check above drops its later blocks,
        // and the next start, run, finalize, drop or unload clears it.
        if (e.kind == WorkerError::Kind::Cancelled) return;
        live_.reset();
        on_worker_failure("stream feed", e);
    }

    void serve(StreamFinalizeCmd& c) {
        if (c.generation != state_->cancel_generation.load()) {
            // The worker may have survived the cancel with the stream still open, so it is told to
            // drop it. The id check protects a newer stream.
            if (live_ && live_->id == c.id) end_live_with_reset();
            return (void)c.reply.send(std::nullopt);
        }
        if (!live_ || live_->id != c.id) return (void)c.reply.send(std::nullopt);
        // Read before live_ is cleared. Clearing comes first so that the stream counts as over
        // whichever way the request ends.
        const std::int64_t pending = live_->pending_ms;
        live_.reset();
        if (!worker_) return (void)c.reply.send(std::nullopt);
        const TimeLimits l = time_limits();
        const std::uint64_t n = 16 * static_cast<std::uint64_t>(pending);
        const nanoseconds limit = on_gpu() ? run_time_limit(10, l.run_min_gpu, n) : run_time_limit(20, l.run_min_cpu, n);
        const auto start = steady_clock::now();
        auto r = request(req::Finalize{c.want_language}, {}, limit, c.generation);
        const auto elapsed = duration_cast<nanoseconds>(steady_clock::now() - start);
        if (r) {
            if (auto* f = std::get_if<resp::Finalized>(&*r))
                return (void)c.reply.send(StreamFinal{std::move(f->text), std::move(f->language), f->update, elapsed});
            log::error(kTarget, "Stream finalize failed: {}", unexpected_text(*r));
            return (void)c.reply.send(std::nullopt);
        }
        const WorkerError& e = r.error();
        if (e.kind == WorkerError::Kind::Worker) log::error(kTarget, "Stream finalize failed: {}", e.text);
        else if (e.kind == WorkerError::Kind::Cancelled) reset_stream();
        else on_worker_failure("stream finalize", e);
        c.reply.send(std::nullopt);
    }

    void serve(StreamDropCmd& c) {
        // Destroying an old handle must not end a stream started after it, so the ids have to
        // match.
        if (live_ && live_->id == c.id) end_live_with_reset();
    }

    std::shared_ptr<SupervisorState> state_;
    std::optional<WorkerProcess> worker_;
    std::optional<ModelSpec> model_;
    std::optional<LiveStream> live_;
    std::uint64_t unloads_seen_ = 0;
};

// Sends a command and waits for its one reply.
template <class T, class Make>
std::optional<T> call(const platform::Sender<Command>& commands, Make&& make) {
    // Blocks until the engine thread replies. Nothing comes back if the channel is closed or the
    // command is dropped unserved, and callers treat both as a stopped engine or a lost stream.
    auto [tx, rx] = platform::make_channel<T>();
    if (!commands.send(Command{make(std::move(tx))})) return std::nullopt;
    return rx.recv();
}

}  // namespace

// ---- the handle ----------------------------------------------------------------------

EngineSupervisor::EngineSupervisor(platform::Sender<Command> commands, std::shared_ptr<SupervisorState> state)
    : commands_(std::move(commands)), state_(std::move(state)) {}
// Copies share the same engine thread and state. Command is complete only in this file, which is
// why these defaulted members are defined here.
EngineSupervisor::EngineSupervisor(const EngineSupervisor&) = default;
EngineSupervisor::EngineSupervisor(EngineSupervisor&&) noexcept = default;
EngineSupervisor::~EngineSupervisor() = default;

// The thread is detached and holds its own reference to the state, so it does not depend on the
// returned handle's lifetime. A failure to create it is rethrown with a readable message.
EngineSupervisor EngineSupervisor::start(platform::system::Spawner& spawner) {
    record_executable_identity();
    auto state = std::make_shared<SupervisorState>(spawner);
    auto [tx, rx] = platform::make_channel<Command>();
    try {
        platform::spawn_named("transcribe-engine", [state, rx] {
            EngineThread(state).run(rx);
        }).detach();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("failed to start the transcription engine thread: ") + e.what());
    }
    return EngineSupervisor(std::move(tx), std::move(state));
}

// `generation` should be read with cancel_generation() when the work begins. A cancel after that
// point then refuses the run, even if it has not left the queue.
std::expected<taleverk::Transcript, EngineError> EngineSupervisor::transcribe(std::uint64_t generation,
                                                                              std::vector<float> samples,
                                                                              taleverk::RunOptions options) {
    using R = std::expected<taleverk::Transcript, EngineError>;
    auto r = call<R>(commands_, [&](Slot<R> reply) {
        return RunCmd{std::move(samples), std::move(options), generation, std::move(reply)};
    });
    if (!r) return std::unexpected(EngineError::failed(std::string(kStopped)));
    return std::move(*r);
}

std::uint64_t EngineSupervisor::cancel_generation() const { return state_->cancel_generation.load(); }

std::expected<LoadedInfo, EngineError> EngineSupervisor::load_model(ModelSpec spec) {
    using R = std::expected<LoadedInfo, EngineError>;
    auto r = call<R>(commands_, [&](Slot<R> reply) { return LoadCmd{std::move(spec), std::move(reply)}; });
    if (!r) {
        EngineError stopped = EngineError::failed(std::string(kStopped));
        // No engine thread is left to load anything, so callers see the same flag as for a crashed
        // worker.
        stopped.worker_lost = true;
        return std::unexpected(std::move(stopped));
    }
    return std::move(*r);
}

// Clears the published info at once, without waiting for a load in progress. The receiver gets its
// value when the worker has stopped; no receiver means the engine thread is gone.
std::optional<platform::Receiver<char>> EngineSupervisor::unload() {
    auto [tx, rx] = platform::make_channel<char>();
    // Raising the count and clearing the info under one lock matches the check in start_worker. A
    // load finishing earlier has its info cleared here; one finishing later sees unequal counts
    // and publishes nothing.
    std::lock_guard lk(state_->loaded_mu);
    ++state_->load_generation;
    state_->loaded.reset();
    if (!commands_.send(Command{UnloadCmd{std::move(tx)}})) return std::nullopt;
    return rx;
}

std::optional<LoadedInfo> EngineSupervisor::loaded_info() const {
    std::lock_guard lk(state_->loaded_mu);
    return state_->loaded;
}

std::optional<std::vector<DeviceInfo>> EngineSupervisor::list_compute_devices() {
    // Held for the whole listing, so that simultaneous callers do not each start a worker: the
    // second waits and then finds the stored list.
    std::lock_guard listing(state_->device_list_mu);
    auto stored = [&] {
        std::lock_guard lk(state_->devices_mu);
        return state_->devices;
    };
    // After a GPU failure no worker is started for the listing, and the result is whatever was
    // stored before, possibly nothing.
    if (stored() || state_->gpu_unavailable.load(std::memory_order_acquire)) return stored();
    auto w = WorkerProcess::spawn(state_, !state_->gpu_allowed, true);
    if (!w) {
        const WorkerError& e = w.error();
        if (log::enabled(log::Level::error))
            log::error(kTarget, "Could not start a transcription worker to list compute devices: {}", e.to_string());
        if (e.crashed_or_hung() && state_->gpu_allowed)
            state_->mark_gpu_unavailable("a worker with GPU backends " + e.to_string() + " while listing compute devices");
    }
    return stored();
}

void EngineSupervisor::cancel_current() {
    // Must precede the lock, as request() compares this value while holding it. The increment
    // alone is enough to refuse runs and streams that are still queued.
    ++state_->cancel_generation;
    std::lock_guard lk(state_->active_mu);
    std::optional<ActiveRequest> active;
    active.swap(state_->active);
    if (!active) return;
    if (log::enabled(log::Level::info))
        log::info(kTarget, "Cancelling the {} by stopping its worker (pid {})", active->label, active->handle->pid());
    // Killed while the lock is held: request() needs the same lock to learn the outcome, so it
    // cannot move on before the kill is done.
    active->handle->kill();
}

std::uint64_t EngineSupervisor::next_stream_id() {
    // Relaxed order is enough because only the uniqueness of the number matters, and fetch_add
    // ensures that between threads.
    return state_->last_stream_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::expected<StreamHandle, EngineError> EngineSupervisor::begin_stream(taleverk::RunOptions run,
                                                                        taleverk::StreamOptions stream,
                                                                        std::uint64_t stream_id,
                                                                        std::uint64_t generation, LiveCallback callback,
                                                                        std::shared_ptr<std::atomic<bool>> closed) {
    // The caller may pass its own flag to stop queued blocks early. Either way the command and the
    // returned handle share one flag.
    if (!closed) closed = std::make_shared<std::atomic<bool>>(false);
    using R = std::expected<void, EngineError>;
    auto r = call<R>(commands_, [&](Slot<R> reply) {
        return StreamStartCmd{std::move(run), std::move(stream), stream_id,          generation,
                              closed,         std::move(callback), std::move(reply)};
    });
    if (!r) return std::unexpected(EngineError::failed(std::string(kStopped)));
    if (!*r) return std::unexpected(r->error());
    return StreamHandle(commands_, state_, std::move(closed), stream_id, generation);
}

// Goes by id without a handle. The result is ignored, and the engine thread drops the block if
// that stream is not the live one.
void EngineSupervisor::feed_stream(std::uint64_t stream_id, std::vector<float> block) {
    commands_.send(Command{StreamFeedCmd{stream_id, std::move(block)}});
}

StreamHandle::StreamHandle(platform::Sender<Command> commands, std::shared_ptr<SupervisorState> state,
                           std::shared_ptr<std::atomic<bool>> closed, std::uint64_t id, std::uint64_t generation)
    : commands_(std::move(commands)), state_(std::move(state)), closed_(std::move(closed)), id_(id),
      generation_(generation) {}

StreamHandle::StreamHandle(StreamHandle&& o) noexcept
    : commands_(std::move(o.commands_)), state_(std::move(o.state_)), closed_(std::move(o.closed_)), id_(o.id_),
      generation_(o.generation_), finished_(std::exchange(o.finished_, true)) {}

StreamHandle::~StreamHandle() {
    if (finished_ || !commands_) return;
    // Set before the drop is queued: blocks ahead of it in the channel are then skipped instead of
    // being transcribed for nobody.
    closed_->store(true, std::memory_order_release);
    commands_.send(Command{StreamDropCmd{id_}});
}

void StreamHandle::feed(std::vector<float> block) { commands_.send(Command{StreamFeedCmd{id_, std::move(block)}}); }

std::expected<std::optional<StreamFinal>, EngineError> StreamHandle::finalize(bool want_language) {
    // From here the finalize command ends the stream, so the destructor must not send a drop as
    // well.
    finished_ = true;
    using R = std::optional<StreamFinal>;
    auto r = call<R>(commands_, [&](Slot<R> reply) {
        return StreamFinalizeCmd{id_, generation_, want_language, std::move(reply)};
    });
    commands_.reset();
    if (r && *r) return std::move(*r);
    // Nothing came: a cancel since the stream began says why.
    if (state_->cancel_generation.load() != generation_) return std::unexpected(EngineError::cancelled());
    // An empty result without an error means that the stream had already ended or that finalizing
    // failed; the engine thread logs the failures of the request itself.
    return std::optional<StreamFinal>();
}

}  // namespace engine_supervisor
