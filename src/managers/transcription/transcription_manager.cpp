/*
 * Loads speech models into three engines (words, punctuation marks and a second hearing), runs
 * recordings through them and turns the raw text into the text that is delivered. A recording
 * enters at transcribe, which calls prepare_run and decode, or takes raw text handed over by a
 * live run, and then sends it through the Norwegian pipeline or the plain tidy step. load_mu_
 * keeps loads from overlapping, while the loading_ flag makes a recording wait for a load in
 * progress. A watcher thread started by create unloads the models after a spell without activity.
 */
#include "managers/transcription/transcription_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "audio_toolkit/vad/silero.h"
#include "cli/headless.h"
#include "managers/transcription/app_kind.h"
#include "managers/transcription/chunked/chunked.h"
#include "managers/transcription/dictation/session.h"
#include "managers/transcription/hearing/hearing.h"
#include "managers/transcription/tidy.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/models/models.h"
#include "sorvi/text_settings/message_style.h"
#include "sorvi_text/credits.h"
#include "sorvi_text/unicode.h"
#include "utils/env_flag.h"

namespace managers::transcription {

namespace {

constexpr std::string_view kDictationTarget = "orvik_app_lib::managers::transcription::dictation";
// How often the idle watcher looks. An unload can therefore come up to about ten seconds after the
// limit has passed.
constexpr auto kWatcherTick = std::chrono::seconds(10);

using Ms = std::chrono::milliseconds;

long long ms_since(const platform::Clock& clock, platform::Clock::steady_time since) {
    return std::chrono::duration_cast<Ms>(clock.now() - since).count();
}

std::string backend_name(BackendRequest b) {
    switch (b) {
        case BackendRequest::Auto: return "Auto";
        case BackendRequest::Cpu: return "Cpu";
        case BackendRequest::CpuAccel: return "CpuAccel";
        case BackendRequest::Metal: return "Metal";
        case BackendRequest::Vulkan: return "Vulkan";
        case BackendRequest::Cuda: return "Cuda";
        case BackendRequest::Rocm: return "Rocm";
    }
    return "Auto";
}

std::string device_name(const DeviceChoice& d) {
    switch (d.kind) {
        case DeviceChoice::Kind::Auto: return "Auto";
        case DeviceChoice::Kind::Index: return "Index(" + std::to_string(d.index) + ")";
        case DeviceChoice::Kind::Key: return "Key(\"" + d.key + "\")";
    }
    return "Auto";
}

// The selected language marks Norwegian text: empty, "no", "nb", "nn" or
// "auto" before its first "-" or "_", in any case.
void log_thread_panic(std::string_view what) {
    platform::log::error(kTarget, "{}: {}", what, platform::current_exception_text());
}

}  // namespace

// ---- small pieces ----------------------------------------------------------

void to_json(nlohmann::json& j, const ModelStateEvent& e) {
    // An absent value is written as null, so the four keys are in the JSON whatever the event
    // carries.
    auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
    j = nlohmann::json{{"event_type", e.event_type},
                       {"model_id", opt(e.model_id)},
                       {"model_name", opt(e.model_name)},
                       {"error", opt(e.error)}};
}

void from_json(const nlohmann::json& j, ModelStateEvent& e) {
    auto opt = [&](const char* k) -> std::optional<std::string> {
        // A missing key and a null both read as no value. event_type has no such leniency: at()
        // throws when it is absent.
        if (!j.contains(k) || j.at(k).is_null()) return std::nullopt;
        return j.at(k).get<std::string>();
    };
    e.event_type = j.at("event_type").get<std::string>();
    e.model_id = opt("model_id");
    e.model_name = opt("model_name");
    e.error = opt("error");
}

// The first rule that fits wins: an explicit device index, then the GPU chosen in the settings,
// then the CPU setting, then automatic choice. A GPU setting without a chosen device also ends at
// automatic choice. An index of 0 is a real request, since the test is whether a value is present.
ComputeChoice compute_choice(const settings::AppSettings& s, std::optional<std::uint64_t> device_index) {
    using settings::TranscribeAcceleratorSetting;
    if (device_index) return {BackendRequest::Auto, DeviceChoice::by_index(*device_index)};
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && s.transcribe_gpu_device)
        return {BackendRequest::Auto, DeviceChoice::by_key(*s.transcribe_gpu_device)};
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Cpu) return {BackendRequest::Cpu, {}};
    return {BackendRequest::Auto, {}};
}

user_errors::LoadFailure load_failure_of(const EngineError& e) {
    using F = user_errors::LoadFailure;
    // This match relies on the exact wording of the engine's message; if that wording changes, the
    // failure falls through to the broader cases below. It comes before the worker_lost test so
    // that a replaced program file is reported as such even when the worker is gone as well.
    if (e.message.find("was updated or moved while it was running") != std::string::npos) return F::Replaced;
    if (e.worker_lost) return F::EngineStopped;
    switch (e.engine_kind) {
        case taleverk::ErrorKind::ModelNotFound: return F::FileMissing;
        case taleverk::ErrorKind::ModelLoad: return F::NotAModel;
        case taleverk::ErrorKind::OutOfMemory: return F::OutOfMemory;
        default: return F::Retry;
    }
}

std::optional<std::string> marks_partner_for(std::string_view model_id) {
    auto partner = sorvi::models::marks_of(model_id);
    if (!partner) return std::nullopt;
    // The override can only swap one partner for another. A model that has no partner in the model
    // table returns above and gets none.
    if (auto o = cli::marks_partner_override()) return o;
    return partner;
}

// Decides in decode whether a model without streaming runs through a dictation session. A model
// counts when it is in the product table or merely has the "nb-whisper-" prefix.
bool is_product_model(std::string_view model_id) {
    return sorvi::models::find_product_model(model_id) != nullptr || model_id.starts_with("nb-whisper-");
}

// The limit in seconds for the idle watcher, which does nothing when there is none. Immediately
// has no limit here because unload_if_immediate acts on it at the end of a transcription.
std::optional<std::uint64_t> idle_limit_s(settings::ModelUnloadTimeout t) {
    using T = settings::ModelUnloadTimeout;
    switch (t) {
        case T::Never:
        case T::Immediately: return std::nullopt;
        case T::Min2: return 120;
        case T::Min5: return 300;
        case T::Min10: return 600;
        case T::Min15: return 900;
        case T::Hour1: return 3600;
        case T::Sec15: return 15;
    }
    return std::nullopt;
}

// A cancelled run gets the same words whatever message the engine attached to it.
std::string error_text(const EngineError& e) { return e.is_cancelled() ? "transcription was cancelled" : e.message; }

// Keeps only discrete and integrated GPUs. Dividing by 1048576 (1024 * 1024) turns bytes into MiB,
// so 8589934592 becomes 8192. The "gpu" choice is offered only when at least one such device was
// found, and a failed listing (no value) gives the default result.
AvailableAccelerators accelerators_from(const std::optional<std::vector<DeviceInfo>>& devices) {
    AvailableAccelerators a;
    if (!devices) return a;
    for (const auto& d : *devices) {
        if (d.device_type != taleverk::DeviceType::Gpu && d.device_type != taleverk::DeviceType::Igpu) continue;
        a.gpu_devices.push_back({d.key, d.description.empty() ? d.name : d.description, d.memory_total / 1048576});
    }
    if (!a.gpu_devices.empty()) a.transcribe.push_back("gpu");
    return a;
}

// ---- the manager -----------------------------------------------------------

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(TranscriptionHost host,
                                                                   std::shared_ptr<ModelSource> models,
                                                                   EngineFactory engines) {
    std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(std::move(host), std::move(models), std::move(engines)));
    // The watcher gets a plain pointer on purpose: a shared_ptr held by the thread would keep the
    // manager alive, and the destructor that stops the thread would not run. The pointer stays
    // valid because the destructor joins the thread before the members go away.
    TranscriptionManager* raw = m.get();
    std::lock_guard lk(m->watcher_mu_);
    // Assigning to a std::thread that is still joinable ends the program, so an existing handle is
    // let go first.
    if (m->watcher_handle_.joinable()) m->watcher_handle_.detach();
    m->watcher_handle_ = platform::spawn_named("idle-watcher", [raw] { raw->idle_watcher(); });
    return m;
}

TranscriptionManager::TranscriptionManager(TranscriptionHost host, std::shared_ptr<ModelSource> models,
                                           EngineFactory engines)
    : host_(std::move(host)), models_(std::move(models)) {
    if (!host_.clock) host_.clock = platform::default_clock();
    if (!host_.detectors) {
        // A local copy for the lambda to capture, so that the detector source does not reach back
        // into this object.
        auto resources = host_.resources;
        host_.detectors = [resources](settings::VadBackend backend) {
            // Without a resource folder the manager can still be built. The error comes out when a
            // detector is asked for, as a result the caller can handle.
            if (!resources)
                return audio_toolkit::vad::DetectorFactory([]() -> audio_toolkit::vad::DetectorResult {
                    return std::unexpected(std::string("Failed to resolve VAD path: no resource folder"));
                });
            return audio_toolkit::vad::detector_factory(resources, backend);
        };
    }
    // Each role gets an engine of its own by default, so that the words, marks and hearing models
    // can be loaded at the same time. A caller's factory can choose by the role it is given.
    if (!engines) engines = [](EngineRole) -> std::shared_ptr<Engine> { return SupervisorEngine::start(); };
    engines_ = std::move(engines);
    engine_ = engines_(EngineRole::Words);
    marks_engine_ = engines_(EngineRole::Marks);
    hearing_engine_ = engines_(EngineRole::Hearing);
    // Idle time counts from construction until the first real activity.
    last_activity_ms.store(now_ms());
}

TranscriptionManager::TranscriptionManager() { host_.clock = platform::default_clock(); }

TranscriptionManager::~TranscriptionManager() {
    // Cancel before joining: the token ends the watcher's sleep, and without it the join would
    // wait for a loop that has no reason to stop.
    watcher_shutdown_.cancel();
    std::lock_guard lk(watcher_mu_);
    if (watcher_handle_.joinable()) {
        watcher_handle_.join();
        // The watcher writes this text just before its thread ends. Reading it after the join
        // needs no lock, as the join orders the two accesses.
        if (watcher_panic_)
            platform::log::warn(kTarget, "Failed to join idle watcher thread: {}", *watcher_panic_);
        else
            platform::log::debug(kTarget, "Idle watcher thread joined successfully");
    }
}

std::uint64_t TranscriptionManager::now_ms() const {
    const auto t = host_.clock->system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<Ms>(t).count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge number
    // in the unsigned result; it reads as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> TranscriptionManager::current_model() const {
    // The id is copied under the lock, so the caller can go on using its copy while a load changes
    // the member. The same holds for the marks id and the compute choice below.
    std::lock_guard lk(current_mu_);
    return current_model_id_;
}

std::optional<std::string> TranscriptionManager::marks_model_id() const {
    std::lock_guard lk(marks_mu_);
    return marks_model_id_;
}

std::optional<ComputeChoice> TranscriptionManager::last_compute_choice() const {
    std::lock_guard lk(compute_mu_);
    return last_compute_choice_;
}

void TranscriptionManager::set_last_compute_choice(ComputeChoice choice) {
    std::lock_guard lk(compute_mu_);
    last_compute_choice_ = std::move(choice);
}

void TranscriptionManager::emit_model_state(const ModelStateEvent& event) {
    if (host_.events) host_.events->emit(kModelStateChanged, event);
}

void TranscriptionManager::fail_load(const std::string& model_id, std::optional<std::string> name,
                                     user_errors::LoadFailure why) {
    {
        // The lock ends with this block, before the event goes out, so a listener that asks for
        // load_failure or current_model from its handler does not block on current_mu_.
        std::lock_guard lk(current_mu_);
        last_failure_.emplace(model_id, why);
    }
    const auto s = host_.current_settings();
    emit_model_state({"loading_failed", model_id, std::move(name),
                      user_errors::load_failure_text(s.app_language, why, host_.product_name)});
}

std::optional<user_errors::LoadFailure> TranscriptionManager::load_failure(std::string_view model_id) const {
    std::lock_guard lk(current_mu_);
    // Only the latest failure is kept. Asking about another model gives none, even if that model
    // failed earlier.
    if (!last_failure_ || last_failure_->first != model_id) return std::nullopt;
    return last_failure_->second;
}

std::expected<void, std::string> TranscriptionManager::load_model(const std::string& model_id,
                                                                  std::optional<std::uint64_t> device_index) {
    // One load at a time: a model command's load never overlaps a background
    // one, so the id and the engine's model always name the same model.
    std::lock_guard lk(load_mu_);
    return load_locked(model_id, device_index);
}

// The caller must hold load_mu_. The steps are: check the catalogue entry and the file, load the
// words model, publish what it can do, then bring the hearing and punctuation models into line.
// The returned result speaks for the words model only; a punctuation model that fails to load is
// logged and the load still succeeds.
std::expected<void, std::string> TranscriptionManager::load_locked(const std::string& model_id,
                                                                   std::optional<std::uint64_t> device_index) {
    const auto t0 = clock().now();
    platform::log::debug(kTarget, "Starting to load model: {}", model_id);
    emit_model_state({"loading_started", model_id, std::nullopt, std::nullopt});
    const auto info = models_->get_model_info(model_id);
    using F = user_errors::LoadFailure;
    if (!info) {
        fail_load(model_id, std::nullopt, F::Missing);
        return std::unexpected("Model not found: " + model_id);
    }
    if (!info->is_downloaded) {
        fail_load(model_id, info->name, F::Missing);
        return std::unexpected(std::string("Model not downloaded"));
    }
    auto path = models_->get_model_path(model_id);
    if (!path) {
        // A download that has not ended, or a file that is gone or not whole.
        fail_load(model_id, info->name, info->is_downloading ? F::Downloading : F::FileMissing);
        return std::unexpected(path.error());
    }
    {
        // Cleared before the engine starts to load, so current_model names nothing while the load
        // runs. When the load fails the id stays empty and does not go on naming the previous
        // model.
        std::lock_guard clk(current_mu_);
        current_model_id_.reset();
    }
    const auto settings = host_.current_settings();
    const ComputeChoice choice = compute_choice(settings, device_index);
    auto loaded = engine_->load({path->string(), choice.backend, choice.device});
    if (!loaded) {
        fail_load(model_id, info->name, load_failure_of(loaded.error()));
        return std::unexpected("Failed to load model " + model_id + ": " + loaded.error().to_string());
    }
    const auto& caps = loaded->capabilities;
    // The catalogue entry takes over what the loaded model reported about itself. An empty
    // language list says nothing, so in that case the entry keeps the languages it had.
    models_->update_model(model_id, [&](ModelInfo& m) {
        m.supports_streaming = caps.supports_streaming;
        m.supports_translation = caps.supports_translate;
        m.supports_language_detection = caps.supports_language_detect;
        if (!caps.languages.empty()) {
            m.supported_languages = collapse_languages(caps.languages);
            m.supports_language_selection = caps.languages.size() > 1;
        }
    });
    platform::log::info(kTarget,
                        "Loaded taleverk model '{}' (requested {}, requested device {}, bound backend '{}', bound "
                        "device '{}', supports_streaming={}, supports_translate={}, supports_language_detect={})",
                        model_id, backend_name(choice.backend), device_name(choice.device), loaded->backend,
                        loaded->device, caps.supports_streaming, caps.supports_translate,
                        caps.supports_language_detect);
    {
        std::lock_guard clk(current_mu_);
        current_model_id_ = model_id;
    }
    // The second hearing follows the main model's compute choice.
    hearing::sync_hearing_model(*this, choice);
    // The else branch matters when switching models: a punctuation model left from the previous
    // one would otherwise stay in memory although the new model does not use it.
    if (settings.sorvi.engine.pair_marks && marks_partner_for(model_id))
        load_partner(model_id, choice);
    else
        drop_punctuation_partner();
    // Counts the end of the load as activity, so that a long load does not eat into the idle
    // limit.
    touch();
    emit_model_state({"loading_completed", model_id, info->name, std::nullopt});
    platform::log::debug(kTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id,
                         ms_since(clock(), t0));
    return {};
}

// Call only when marks_partner_for gives a value for the model, as load_locked checks; the
// optional is dereferenced without a test. A failure is not passed on: the old partner is dropped
// and the words model works alone.
void TranscriptionManager::load_partner(const std::string& model_id, const ComputeChoice& choice) {
    const std::string partner = *marks_partner_for(model_id);
    // Both tests are needed: the engine can have lost its model while the id is still set, and it
    // can hold the partner of another model.
    if (marks_engine_->loaded_info() && marks_model_id() == partner) return;
    auto path = models_->get_model_path(partner);
    if (!path) {
        platform::log::warn(kTarget, "Punctuation model '{}' for '{}' is not available ({}); using the words alone",
                            partner, model_id, path.error());
        drop_punctuation_partner();
        return;
    }
    const auto t0 = clock().now();
    auto loaded = marks_engine_->load({path->string(), choice.backend, choice.device});
    if (!loaded) {
        platform::log::warn(kTarget, "Punctuation model '{}' failed to load ({}); using the words alone", partner,
                            loaded.error().to_string());
        drop_punctuation_partner();
        return;
    }
    {
        // Set only after a successful load, so the id does not name a model that the marks engine
        // failed to take.
        std::lock_guard lk(marks_mu_);
        marks_model_id_ = partner;
    }
    platform::log::info(kTarget, "Loaded punctuation model '{}' for '{}' on '{}' in {}ms", partner, model_id,
                        loaded->backend, ms_since(clock(), t0));
}

void TranscriptionManager::drop_punctuation_partner() {
    {
        // The id goes first, so punctuation_partner_loaded already answers false while the engine
        // is unloading. The lock covers only the id and is not held during the engine call.
        std::lock_guard lk(marks_mu_);
        marks_model_id_.reset();
    }
    if (marks_engine_->loaded_info()) (void)marks_engine_->unload();
}

// True only when the current model has a partner, the marks engine holds a model and that model is
// this partner. After a switch of models a leftover partner therefore does not count.
bool TranscriptionManager::punctuation_partner_loaded() const {
    const auto current = current_model();
    if (!current) return false;
    const auto partner = marks_partner_for(*current);
    return partner && marks_engine_->loaded_info() && marks_model_id() == partner;
}

// Returns without waiting for the load. The flag is set before the thread starts, so a recording
// that calls wait_until_loaded straight afterwards does wait. Nothing happens when a load is
// already running, or when a model is loaded and no reload was requested.
void TranscriptionManager::initiate_model_load() {
    std::lock_guard lk(loading_mu_);
    if (loading_) return;
    const bool reload = reload_requested.load();
    if (!reload && engine_->loaded_info()) return;
    loading_ = true;
    // The detached thread holds a shared_ptr, which keeps the manager alive until the load has
    // ended.
    platform::spawn_named("model-load", [self = shared_from_this(), reload] {
        try {
            // Cleared before the load and not after it, so a reload requested while this one runs
            // stays set for the next call.
            if (reload) self->reload_requested.store(false);
            // Read inside the thread, so the model is the one selected when the load starts and
            // not the one at the time of the call.
            const std::string selected = self->host_.current_settings().selected_model;
            if (auto r = self->load_model(selected); !r) platform::log::error(kTarget, "Failed to load model: {}", r.error());
        } catch (...) {
            log_thread_panic("Background model load panicked");
        }
        // Outside the try block so that it runs after a failed load and after an exception too. If
        // the flag stayed set, wait_until_loaded would not return and later loads would be
        // refused.
        self->end_loading();
    }).detach();
}

// On true the caller owns the loading flag and must call end_loading on each way out. On false
// another load is running and the flag is not the caller's to clear.
bool TranscriptionManager::try_begin_loading() {
    std::lock_guard lk(loading_mu_);
    if (loading_) return false;
    loading_ = true;
    return true;
}

void TranscriptionManager::end_loading() {
    {
        std::lock_guard lk(loading_mu_);
        loading_ = false;
    }
    loading_done_.notify_all();
}

void TranscriptionManager::wait_until_loaded() {
    std::unique_lock lk(loading_mu_);
    // Waits for the load to end, not for it to succeed, so prepare_run still has to ask the engine
    // whether a model is there. With no load running it returns at once.
    loading_done_.wait(lk, [&] { return !loading_; });
}

std::expected<void, std::string> TranscriptionManager::unload_model() {
    // The returned result is that of the words engine; the outcomes of the marks and hearing
    // engines are dropped.
    auto result = engine_->unload();
    std::optional<std::string> partner;
    {
        std::lock_guard lk(marks_mu_);
        // Takes the id and clears it in one step under the lock, so others see no partner before
        // its engine is unloaded.
        partner = std::exchange(marks_model_id_, std::nullopt);
    }
    if (partner || marks_engine_->loaded_info()) (void)marks_engine_->unload();
    if (hearing_engine_->loaded_info()) (void)hearing_engine_->unload();
    {
        std::lock_guard lk(current_mu_);
        current_model_id_.reset();
    }
    emit_model_state({"unloaded", std::nullopt, std::nullopt, std::nullopt});
    return result;
}

std::expected<void, std::string> TranscriptionManager::unload_with_partner() {
    platform::log::debug(kTarget, "Starting to unload model");
    const auto t0 = clock().now();
    auto result = unload_model();
    if (marks_engine_->loaded_info()) (void)marks_engine_->unload();
    platform::log::debug(kTarget, "Model unloaded manually (took {}ms)", ms_since(clock(), t0));
    return result;
}

// Acts only under the Immediately setting, and leaves the model in place while a file is being
// transcribed. transcribe calls it for empty audio too, so an empty recording does not leave the
// model in memory.
void TranscriptionManager::unload_if_immediate(std::string_view reason) {
    if (file_transcribing.load()) return;
    if (host_.current_settings().model_unload_timeout != settings::ModelUnloadTimeout::Immediately) return;
    if (!engine_->loaded_info()) return;
    platform::log::info(kTarget, "Immediately unloading model after {}", reason);
    (void)unload_model();
}

// For a model that vanished without an unload call, such as when its worker has died. It does
// nothing if the engine still holds a model.
void TranscriptionManager::forget_lost_model(std::string_view model_id, std::string_view reason) {
    if (engine_->loaded_info()) return;
    {
        std::lock_guard lk(current_mu_);
        // A late report about an old model must not clear the id of the one that replaced it. A
        // second report of the same loss finds no id, returns here and sends no second event.
        if (current_model_id_ != model_id) return;
        current_model_id_.reset();
    }
    platform::log::warn(kTarget, "Transcription model '{}' is no longer loaded: {}", model_id, reason);
    emit_model_state({"unloaded", std::nullopt, std::nullopt, std::string(reason)});
}

void TranscriptionManager::idle_watcher() {
    try {
        platform::log::debug(kTarget, "Idle watcher thread started");
        // sleep_for returns true once the shutdown token is cancelled, which ends the loop. The
        // settings are read again on each tick, so a changed timeout takes effect at the next one.
        while (!clock().sleep_for(kWatcherTick, watcher_shutdown_)) {
            const auto s = host_.current_settings();
            if (s.model_unload_timeout == settings::ModelUnloadTimeout::Immediately) continue;
            if ((host_.is_recording && host_.is_recording()) || file_transcribing.load()) {
                // Keeps moving the activity time forward during a recording or a file job, so the
                // idle time starts when the work ends.
                touch();
                continue;
            }
            const auto limit = idle_limit_s(s.model_unload_timeout);
            if (!limit) continue;
            const std::uint64_t now = now_ms(), last = last_activity_ms.load();
            // The times come from the system clock, which can be set back. If `now` is then before
            // `last`, the unsigned subtraction would wrap to a huge idle time and unload at once;
            // it counts as 0.
            const std::uint64_t idle = now > last ? now - last : 0;
            // The limit is in seconds and the idle time in milliseconds. With a limit of 120, an
            // idle time of 120000 keeps the model and 120001 unloads it.
            if (idle <= *limit * 1000 || !engine_->loaded_info()) continue;
            platform::log::info(kTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
            const auto t0 = clock().now();
            (void)unload_with_partner();
            platform::log::info(kTarget, "Model unloaded due to inactivity (took {}ms)", ms_since(clock(), t0));
        }
        platform::log::debug(kTarget, "Idle watcher thread shutting down gracefully");
    } catch (...) {
        // Kept for the destructor, which reports it after joining. An exception that left the
        // thread function would end the program.
        watcher_panic_ = platform::current_exception_text();
        log_thread_panic("Idle watcher panicked");
    }
}

void TranscriptionManager::warm_up(std::uint64_t idle_ms, CancelFlag stop) {
    const auto t0 = clock().now();
    // A recording that stops within this second gets no warm-up, as the check below sees the stop
    // flag or the inactive feed.
    clock().sleep_for(std::chrono::seconds(1));
    if ((stop && stop->load()) || !audio_feed_->active.load()) return;
    RunOptions o;
    o.language = "no";
    std::optional<bool> marks;
    // The marks engine warms up on its own thread while this one runs the words engine, so the two
    // runs overlap. The thread uses this function's locals by reference and must be joined before
    // they go out of scope.
    std::thread partner;
    if (punctuation_partner_loaded())
        partner = platform::spawn_named("warm-up-marks", [&] {
            try {
                // 16000 zero samples are one second of silence at the 16 kHz rate that transcribe
                // uses. Only success or failure is kept, for the log line; the text is ignored.
                marks = marks_engine_->transcribe(marks_engine_->generation(), std::vector<float>(16000), o).has_value();
            } catch (...) {
                marks = false;
            }
        });
    (void)engine_->transcribe(engine_->generation(), std::vector<float>(16000), o);
    // `marks` is written by the other thread and may be read only after this join.
    if (partner.joinable()) partner.join();
    platform::log::debug(kTarget, "Warm-up after {}s idle took {}ms (marks: {})", idle_ms / 1000, ms_since(clock(), t0),
                         marks ? (*marks ? "Some(true)" : "Some(false)") : "None");
}

// ---- compute devices -----------------------------------------------------

void TranscriptionManager::log_compute_devices() {
    auto devices = engine_->list_compute_devices();
    if (!devices) {
        platform::log::warn(kTarget, "taleverk compute devices are unavailable: {}",
                            "compute devices could not be listed (see the log for why)");
        return;
    }
    std::string list;
    for (const auto& d : *devices) list += (list.empty() ? "" : ", ") + d.name + " (" + d.kind + ")";
    platform::log::info(kTarget, "taleverk initialized with {} compute device(s): [{}]", devices->size(), list);
}

AvailableAccelerators TranscriptionManager::available_accelerators() {
    return accelerators_from(engine_->list_compute_devices());
}

std::expected<std::vector<ComputeDevice>, std::string> TranscriptionManager::list_compute_devices() {
    auto devices = engine_->list_compute_devices();
    if (!devices) return std::unexpected(std::string("compute devices could not be listed (see the log for why)"));
    std::vector<ComputeDevice> out;
    for (const auto& d : *devices) out.push_back({d.index, d.kind, d.name, d.description, d.memory_total});
    return out;
}

std::optional<std::string> TranscriptionManager::loaded_backend() const {
    auto info = engine_->loaded_info();
    if (!info) return std::nullopt;
    return info->backend;
}

bool TranscriptionManager::model_is_loaded() const { return engine_->loaded_info().has_value(); }

// ---- live state ------------------------------------------------------------

void TranscriptionManager::stop_live_stream() {
    // Taking the worker removes it from the feed, so a second call finds none and does nothing
    // more to it. The cancel flag is set before the message is sent, because a worker busy with a
    // run does not see the message until it next reads its channel. The send results are ignored,
    // since a worker that has already ended needs no stopping.
    if (auto worker = audio_feed_->take_live_worker()) {
        if (worker->cancel) worker->cancel->store(true);
        (void)worker->sender.send(LiveMessage{LiveMessage::Abort{}});
    }
    if (auto hearing = audio_feed_->take_hearing()) (void)hearing->send(LiveHearingMessage{LiveHearingMessage::Stop{}});
    stream_ready.store(false);
}

void TranscriptionManager::drop_live_streams() {
    engine_->cancel();
    marks_engine_->cancel();
    hearing_engine_->cancel();
}

void TranscriptionManager::spawn_hearing(platform::Clock::steady_time start, std::vector<float> samples) {
    hearing::spawn_hearing_worker(*this, samples, start);
}

void TranscriptionManager::start_live_hearing() {
    // Each condition here ends the function quietly, because the live hearing is an extra and the
    // recording goes on without it. A host that gives no readiness callback counts as not ready.
    if (utils::env_text("SORVI_HOERING_LIVE") == "0") return;
    if (!host_.whole_text_chain_ready || !host_.whole_text_chain_ready()) return;
    auto info = hearing_engine_->loaded_info();
    if (!info) return;
    // The job holds a shared_ptr to the manager, so the detached thread can outlast the caller's
    // own reference.
    hearing::HearingJob job{shared_from_this(), {}, hearing::hearing_options(*this, *info),
                            host_.current_settings().vad_backend};
    auto [tx, rx] = platform::make_channel<LiveHearingMessage>();
    try {
        platform::spawn_named("sorvi-hearing-live", [job = std::move(job), rx = std::move(rx)]() mutable {
            hearing::run_live_hearing(std::move(job), std::move(rx));
        }).detach();
    } catch (...) {
        // No sender has been stored at this point, so the feed does not send audio to a thread
        // that never started.
        return;
    }
    // Stored last, once the thread that owns the receiving end is running.
    audio_feed_->set_hearing(std::move(tx));
}

// ---- one recording -------------------------------------------------------

std::expected<RunContext, EngineError> TranscriptionManager::prepare_run() {
    // A recording can end while its model is still loading. Without this wait the check below
    // would turn it away although the model is about to be ready.
    wait_until_loaded();
    auto info = engine_->loaded_info();
    if (!info) return std::unexpected(EngineError::failed("Model is not loaded for transcription."));
    RunContext run;
    run.info = std::move(*info);
    // The run keeps its own copy of the settings, so a change made while it decodes does not alter
    // its options halfway.
    run.settings = host_.current_settings();
    // Falls back to the selected model when the engine holds a model but no id is recorded.
    run.model_id = current_model().value_or(run.settings.selected_model);
    run.language = resolve_language(run.settings, *models_, run.model_id);
    if (run.language != run.settings.selected_language)
        platform::log::debug(kTarget, "Language intent '{}' resolved to '{}' for model '{}'",
                             run.settings.selected_language, run.language, run.model_id);
    run.plan = build_run_plan(run.info, run.settings, run.language, vocabulary_source(run.settings, host_));
    return run;
}

// Chooses one of three ways to run the engine. A product model without streaming goes through a
// dictation session, the only path that also gives pause boundaries. A model with neither
// long-form support nor streaming is fed in chunks when the setting allows it. Anything else gets
// the whole recording in one call. Failures on each path become an EngineError.
std::expected<RawTranscription, EngineError> TranscriptionManager::decode(const RunContext& run,
                                                                          std::uint64_t generation,
                                                                          std::vector<float> samples) {
    const auto& caps = run.info.capabilities;
    const RunOptions& options = run.plan.options;
    RawTranscription raw;
    // Carried along with the text so that transcribe can later tell the task, language and
    // vocabulary this run really used, even if the settings have changed since.
    raw.options = options;
    if (is_product_model(run.model_id) && !caps.supports_streaming) {
        dictation::DictationSession session(shared_from_this(), generation, options, run.model_id,
                                            run.settings.vad_backend);
        session.feed_after_recording(samples);
        auto r = std::move(session).finish();
        if (!r) return std::unexpected(chunked::engine_failure_error(r.error()));
        raw.text = std::move(r->text);
        raw.language = std::move(r->language);
        for (auto [at, pause] : r->boundaries) raw.boundaries.emplace_back(at, pause);
        return raw;
    }
    std::vector<Transcript> transcripts;
    if (!run.info.supports_long_form && !caps.supports_streaming && run.settings.long_form_chunking) {
        chunked::ChunkedTranscription c(shared_from_this(), generation, options, run.model_id,
                                        run.settings.vad_backend);
        c.feed(samples);
        auto r = c.finish();
        if (!r) return std::unexpected(chunked::engine_failure_error(r.error()));
        transcripts = std::move(*r);
    } else {
        auto r = chunked::decode_chunk(*this, generation, std::move(samples), options, run.model_id);
        if (!r) return std::unexpected(chunked::engine_failure_error(r.error()));
        transcripts.push_back(std::move(*r));
    }
    auto [text, language] = chunked::join_transcripts(transcripts);
    raw.text = std::move(text);
    raw.language = std::move(language);
    return raw;
}

// With a handover the decoding is skipped and only the text steps run; `samples` then serves for
// the empty check and the audio length in the log. An engine failure is returned as an error,
// while a failure in the text steps falls back to the raw text.
std::expected<TranscriptionResult, EngineError> TranscriptionManager::transcribe(
    platform::Clock::steady_time start, std::vector<float> samples, std::optional<RawTranscription> handover) {
    platform::log::debug(kTarget, "Audio vector length: {}", samples.size());
    if (samples.empty()) {
        platform::log::debug(kTarget, "Empty audio vector");
        unload_if_immediate("empty audio");
        return TranscriptionResult{};
    }
    // Taken now because decode receives the samples by move, and the count is needed for the speed
    // figure at the end.
    const std::size_t n_samples = samples.size();
    RawTranscription raw;
    std::vector<std::string> model_languages;
    if (handover) {
        raw = std::move(*handover);
        // The model may have been unloaded since the live run. The language list then stays empty.
        if (auto info = engine_->loaded_info()) model_languages = info->capabilities.languages;
    } else {
        touch();
        // Read before prepare_run, which can wait for a load, so the number belongs to the moment
        // the run was asked for and not to the end of that wait.
        const std::uint64_t generation = engine_->generation();
        auto run = prepare_run();
        if (!run) return std::unexpected(std::move(run.error()));
        model_languages = run->plan.model_languages;
        auto decoded = decode(*run, generation, std::move(samples));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        raw = std::move(*decoded);
    }

    // Read afresh after decoding, so the text steps follow the settings as they are now. What the
    // engine was asked to do comes from raw.options instead, which is why `translated` is taken
    // from there.
    const auto settings = host_.current_settings();
    const bool translated = raw.options.task == taleverk::Task::Translate;
    const LanguageSource source = language_source(translated, model_languages, settings.selected_language,
                                                  raw.options.language.value_or("auto"), raw.language);
    LatencyLog* latency = host_.latency.get();
    TranscriptionResult result;
    result.raw_text = raw.text;
    result.boundaries = raw.boundaries;
    const std::string_view trimmed = sorvi_text::trim(raw.text);
    // On silence a speech model can invent a subtitle credit. When the trimmed transcript is
    // recognised as one, the result keeps no text and no boundaries, and the clean-up is skipped.
    if (!trimmed.empty() && sorvi_text::is_subtitle_credit(trimmed)) {
        platform::log::info(kDictationTarget, "Dictation dropped: only a silence phrase");
        if (latency) {
            // The other branch marks these two stages around its clean-up. Marking both here gives
            // a dropped dictation the same stages in the latency log.
            latency->mark_stage(8);
            latency->mark_stage(9);
        }
        result.raw_text.clear();
        result.boundaries.clear();
        result.app_kind = current_app_kind();
    } else {
        platform::log::debug(kTarget, "Output language evidence: {}", source.debug());
        if (latency) latency->mark_stage(8);
        const CleanOptions options = TextCleanupOptions::from_current_settings(host_);
        result.app_kind = current_app_kind();
        try {
            // The gate looks at the language setting and not at what was detected, so "auto" takes
            // the Norwegian path whatever language the engine reported.
            if (norwegian_gate(settings.selected_language)) {
                std::string text;
                sorvi_text::pipeline::CleanCounters counters;
                {
                    // The inner block holds read access to the shared pipeline only while the text
                    // is processed. It is given up before host_.polish runs, so a slow polish does
                    // not hold back a writer; the text and counters are moved or copied out first.
                    auto reader = sorvi_text::pipeline::shared_pipeline().read();
                    std::vector<sorvi_text::pipeline::PauseMark> marks;
                    for (auto [at, pause] : raw.boundaries)
                        marks.push_back({at, static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, UINT32_MAX))});
                    auto processed = reader.state.process(raw.text, marks, options);
                    text = std::move(processed.text);
                    counters = processed.counters;
                }
                // Optional: without a polish callback the pipeline's text goes on as it is, and
                // polish_skipped is left untouched.
                if (host_.polish) {
                    auto polished = host_.polish(text, options);
                    text = std::move(polished.text);
                    result.polish_skipped = std::move(polished.skipped);
                }
                result.clean_stats = CleanStats{counters.fillers_removed, counters.restarts_fixed,
                                                counters.dictionary_hits, counters.line_breaks};
                // A host without a settings source gets the built-in text settings, the values for
                // a program that has not read its own yet.
                const auto text_settings = host_.settings ? settings.sorvi.text : builtin_text_settings();
                result.text = sorvi::text_settings::apply_for_app_kind(text_settings, current_app_kind(), text);
            } else {
                // When the engine was given vocabulary terms the custom-word step is skipped; the
                // third argument says so.
                result.text = tidy_transcript_text(raw.text, settings, !raw.options.vocabulary.empty(), source,
                                                   model_languages);
            }
        } catch (...) {
            // Only the length of the message is logged, because the message itself could quote
            // what was dictated.
            const std::string what = platform::current_exception_text();
            platform::log::error(kTarget,
                                 "Optional transcription text post-processing panicked ({} byte message withheld); "
                                 "using the raw transcription",
                                 what.size());
            // The user still gets the words that were spoken. The counters are dropped with them,
            // as they would describe a cleaned text that is not delivered.
            result.text = raw.text;
            result.clean_stats.reset();
        }
        if (latency) latency->mark_stage(9);
    }
    // A translated transcript is English whatever language was spoken, and a LanguageSource of
    // that kind carries no code of its own.
    result.language = translated ? std::optional<std::string>("en") : source.language();

    // Speed is audio time over elapsed time: 160000 samples are 10 s, and finishing them in 2.5 s
    // logs 4.00x. An elapsed time of zero logs 0.0 and avoids the division.
    const double elapsed = std::chrono::duration<double>(clock().now() - start).count();
    const double audio = static_cast<double>(n_samples) / 16000.0;
    platform::log::info(kTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}",
                        elapsed, audio, elapsed > 0 ? audio / elapsed : 0.0,
                        settings.translate_to_english ? " (translated)" : "");
    // The log says whether there was text but not what it was.
    if (!result.text.empty())
        platform::log::info(kTarget, "Transcription result: {}", "[REDACTED]");
    else
        platform::log::info(kTarget, "Transcription result is empty");
    // Comes after the timing above, so the time an immediate unload takes is not counted in the
    // logged speed.
    unload_if_immediate("transcription");
    return result;
}

}  // namespace managers::transcription
