#pragma once
// The transcription manager: the application-wide owner of the speech
// model. It holds three engines (the words model, its punctuation partner
// and the second hearing), loads the selected model with the compute device
// the user chose, reports every change as "model-state-changed", unloads
// after the idle time the user chose, lists the compute devices, and turns
// a finished recording into the text that is pasted: in dictation pieces,
// in long-form chunks or in one run, then cleaned for the app in front.
//
// One manager exists per process, shared by reference counting; the last
// owner stops and joins the idle watcher. The operations the application
// core calls are virtual, so its tests can put a double in the state. Each field has its own lock, held
// only for a read or a write and never across an engine call. Every load,
// direct or in the background, runs under one load lock, so two loads never
// overlap.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "managers/transcription/accelerators.h"
#include "managers/transcription/audio_feed.h"
#include "managers/transcription/engine.h"
#include "managers/transcription/host.h"
#include "managers/transcription/run_plan.h"
#include "managers/transcription/types.h"
#include "platform/base/cancellation.h"
#include "platform/base/clock.h"
#include "user_errors/user_errors.h"

namespace managers::transcription {

inline constexpr std::string_view kTarget = "orvik_app_lib::managers::transcription";

// The payload of "model-state-changed".
struct ModelStateEvent {
    std::string event_type;  // loading_started, loading_completed, loading_failed, selection_changed, unloaded
    std::optional<std::string> model_id;
    std::optional<std::string> model_name;
    std::optional<std::string> error;
    bool operator==(const ModelStateEvent&) const = default;
};
void to_json(nlohmann::json& j, const ModelStateEvent& e);
void from_json(const nlohmann::json& j, ModelStateEvent& e);
inline constexpr platform::shell::Event<ModelStateEvent> kModelStateChanged{"model-state-changed"};

// The backend request and device of a load.
struct ComputeChoice {
    BackendRequest backend = BackendRequest::Auto;
    DeviceChoice device;
    bool operator==(const ComputeChoice&) const = default;
};
ComputeChoice compute_choice(const settings::AppSettings& settings, std::optional<std::uint64_t> device_index);

// Why the engine did not load a model, as the user's line names it.
user_errors::LoadFailure load_failure_of(const EngineError& error);

// The punctuation partner the product catalogue names for a model, replaced
// by the command line's override when there is one (never for a model
// without a partner).
std::optional<std::string> marks_partner_for(std::string_view model_id);
// A product model: one the product catalogue holds, or whose id begins
// with "nb-whisper-".
bool is_product_model(std::string_view model_id);

// The idle limit of a setting, in seconds; none for "never" and
// "immediately".
std::optional<std::uint64_t> idle_limit_s(settings::ModelUnloadTimeout timeout);

// The answer of get_available_accelerators from a device list (none: the
// listing failed).
AvailableAccelerators accelerators_from(const std::optional<std::vector<DeviceInfo>>& devices);

// One compute device as the command line lists it.
struct ComputeDevice {
    std::optional<std::uint64_t> index;
    std::string kind;
    std::string name;
    std::string description;
    std::uint64_t memory_total = 0;  // bytes
    bool operator==(const ComputeDevice&) const = default;
};

// What a recording's transcription asks for before it decodes.
struct RunContext {
    LoadedInfo info;
    settings::AppSettings settings;
    std::string model_id;
    RunPlan plan;
    std::string language;  // resolved
};

// The display text of an engine error ("transcription was cancelled" for a
// cancellation).
std::string error_text(const EngineError& e);

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
public:
    // Starts the three engines and the idle watcher. `engines` makes each
    // engine (an EngineSupervisor of its own when unset).
    static std::shared_ptr<TranscriptionManager> create(TranscriptionHost host, std::shared_ptr<ModelSource> models,
                                                        EngineFactory engines = {});
    virtual ~TranscriptionManager();
    TranscriptionManager(const TranscriptionManager&) = delete;
    TranscriptionManager& operator=(const TranscriptionManager&) = delete;

    // ---- model lifecycle ----
    // Loads the model on the calling thread (an explicit device index wins
    // over the accelerator settings).
    virtual std::expected<void, std::string> load_model(const std::string& model_id,
                                                        std::optional<std::uint64_t> device_index = std::nullopt);
    // Starts a background load of the selected model unless one is loaded or
    // a load is running; returns at once.
    virtual void initiate_model_load();
    std::optional<std::string> current_model() const;
    // Why the last load of the model failed, when it was the last load to fail.
    std::optional<user_errors::LoadFailure> load_failure(std::string_view model_id) const;
    // Blocks while a background load runs.
    void wait_until_loaded();
    // The `loading` flag for the model commands: takes it when free (true);
    // end_loading clears it and wakes every waiter.
    bool try_begin_loading();
    void end_loading();
    // Unloads the main model (emitting "unloaded") and the partner, waiting
    // for each engine.
    virtual std::expected<void, std::string> unload_with_partner();
    // A run found the engine without a model: forget it, so the next
    // initiate_model_load loads it again.
    void forget_lost_model(std::string_view model_id, std::string_view reason);
    bool punctuation_partner_loaded() const;
    // The warm-up run after a long idle (on its own thread, from the live stream).
    void warm_up(std::uint64_t idle_ms, CancelFlag stop);

    void emit_model_state(const ModelStateEvent& event);
    // Unloads all three engines and reports "unloaded"; the main engine's result.
    std::expected<void, std::string> unload_model();
    virtual void unload_if_immediate(std::string_view reason);
    void drop_punctuation_partner();

    // ---- compute devices ----
    virtual void log_compute_devices();
    virtual AvailableAccelerators available_accelerators();
    virtual std::expected<std::vector<ComputeDevice>, std::string> list_compute_devices();
    virtual std::optional<std::string> loaded_backend() const;
    virtual bool model_is_loaded() const;

    // ---- one recording ----
    std::expected<RunContext, EngineError> prepare_run();
    // The text of a finished recording; `handover` is the live stream's
    // ready-made result, when there is one.
    virtual std::expected<TranscriptionResult, EngineError> transcribe(platform::Clock::steady_time start,
                                                                       std::vector<float> samples,
                                                                       std::optional<RawTranscription> handover = {});
    // The second-opinion hearing of the same take (not part of this build:
    // does nothing).
    virtual void spawn_hearing(platform::Clock::steady_time start, std::vector<float> samples);

    // ---- live state ----
    // Starts the recording's live worker (and the live hearing when the
    // polish step wants one); returns at once.
    virtual void start_stream();
    // Key-up: sends the live worker Finish with the recording's length and
    // waits for its answer; none when no worker listens or it went away.
    std::optional<LiveOutcome> finish_live_stream(std::uint64_t total_samples);
    AudioFeed& audio_feed() { return *audio_feed_; }
    std::shared_ptr<AudioFeed> shared_audio_feed() const { return audio_feed_; }
    std::optional<LiveWorker> take_live_worker() { return audio_feed_->take_live_worker(); }
    std::optional<platform::Sender<LiveHearingMessage>> take_hearing_channel() { return audio_feed_->take_hearing(); }
    // Stops the live worker and the live hearing of the recording, if any.
    void stop_live_stream();
    bool release_session_hold(std::uint64_t recording) { return audio_feed_->release_session_hold(recording); }
    // The cancel routine: stops the live work, and each engine's run in flight.
    virtual void stop_current_session() { stop_live_stream(); }
    virtual void drop_live_streams();

    // ---- shared state ----
    Engine& engine() const { return *engine_; }
    Engine& marks_engine() const { return *marks_engine_; }
    Engine& hearing_engine() const { return *hearing_engine_; }
    // A new engine of a role made per use (the meeting's), from the
    // manager's engine factory.
    std::shared_ptr<Engine> start_engine(EngineRole role) const { return engines_(role); }
    const TranscriptionHost& host() const { return host_; }
    ModelSource& models() const { return *models_; }
    platform::Clock& clock() const { return *host_.clock; }
    std::uint64_t now_ms() const;
    void touch() { last_activity_ms.store(now_ms()); }
    std::optional<std::string> marks_model_id() const;
    std::optional<ComputeChoice> last_compute_choice() const;
    void set_last_compute_choice(ComputeChoice choice);

    std::atomic<std::uint64_t> last_activity_ms{0};
    std::atomic<bool> reload_requested{false};
    std::atomic<bool> file_transcribing{false};
    std::atomic<bool> stream_ready{false};
    std::atomic<std::uint64_t> stream_generation{1};
    std::atomic<std::uint64_t> active_stream_generation{0};

protected:
    // A double's base: no engines, no models and no idle watcher; the double
    // overrides every operation it is asked for.
    TranscriptionManager();

private:
    TranscriptionManager(TranscriptionHost host, std::shared_ptr<ModelSource> models, EngineFactory engines);
    std::expected<void, std::string> load_locked(const std::string& model_id, std::optional<std::uint64_t> device_index);
    void load_partner(const std::string& model_id, const ComputeChoice& choice);
    // The live second hearing of a starting recording, when one is wanted.
    void start_live_hearing();
    void idle_watcher();
    void fail_load(const std::string& model_id, std::optional<std::string> name, user_errors::LoadFailure why);
    std::expected<RawTranscription, EngineError> decode(const RunContext& run, std::uint64_t generation,
                                                        std::vector<float> samples);

    TranscriptionHost host_;
    std::shared_ptr<ModelSource> models_;
    EngineFactory engines_;
    std::shared_ptr<Engine> engine_, marks_engine_, hearing_engine_;
    std::shared_ptr<AudioFeed> audio_feed_ = std::make_shared<AudioFeed>();

    mutable std::mutex marks_mu_;
    std::optional<std::string> marks_model_id_;
    mutable std::mutex compute_mu_;
    std::optional<ComputeChoice> last_compute_choice_;
    mutable std::mutex current_mu_;
    std::optional<std::string> current_model_id_;
    std::optional<std::pair<std::string, user_errors::LoadFailure>> last_failure_;  // under current_mu_

    std::mutex load_mu_;  // held by every load from start to end
    std::mutex loading_mu_;
    std::condition_variable loading_done_;
    bool loading_ = false;

    platform::CancellationToken watcher_shutdown_;
    std::mutex watcher_mu_;
    std::thread watcher_handle_;
    std::optional<std::string> watcher_panic_;  // written by the watcher before it ends
};

}  // namespace managers::transcription
