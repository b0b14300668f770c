/*
 * Carries one dictation from the key press to the pasted text. start opens the recorder and its
 * side streams; stop notes the front application and hands a PostStop to a runtime task;
 * run_post_stop collects the samples, names the file, transcribes and stores the row while a
 * separate thread pastes. A cancel is seen by comparing the recorder's cancel generation with the
 * one noted at the stop. Background work holds the object through shared_from_this, so a Dictation
 * must be owned by a shared_ptr.
 */
#include "actions/dictation.h"

#include <algorithm>
#include <future>
#include <limits>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "audio_toolkit/audio/utils.h"
#include "engine_supervisor/connection.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recordings/take_name.h"
#include "sorvi/latency/latency.h"
#include "user_errors/user_errors.h"

namespace actions {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using managers::transcription::TranscriptionResult;
using Instant = platform::Clock::steady_time;

constexpr const char* kAudioTarget = "orvik_app_lib::managers::audio";
constexpr const char* kClipboardTarget = "orvik_app_lib::clipboard";
constexpr const char* kSkyTarget = "sorvi::sky";
constexpr const char* kNoLocalModel = "sorvi-sky: no local model";
constexpr std::size_t kSampleRate = 16000;
// In samples: at 16000 a second, 12800 is 0.8 s. An empty take shorter than this closes the
// overlay without a notice.
constexpr std::size_t kEmptyNoticeMin = 12800;

// The take's audio file that could not be written, or that holds other
// than the take's samples.
struct WavError {
    // The kind only chooses the log line; after either one the take counts as not saved.
    enum class Kind { Write, Verify };
    Kind kind;
    std::string message;
};

// Why a take has no text: the route failed, or there was no model to ask.
struct RouteError {
    // NoLocalModel sends no "transcription-error"; fail_take gives a reason in the completion
    // event instead and may pick another notice.
    enum class Kind { Failed, NoLocalModel };
    Kind kind;
    std::string message;
};

std::string took(std::chrono::nanoseconds d) { return engine_supervisor::short_duration(d); }

// Decodes the first code point, not the first byte, so "Ærlig" gives true. Empty text and
// ill-formed UTF-8, for which U8_NEXT yields a negative value, give false.
bool first_is_alnum(const std::string& text) {
    if (text.empty()) return false;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0) return false;
    return u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

}  // namespace

std::string_view outcome_name(TranscriptionOutcome o) {
    switch (o) {
        case TranscriptionOutcome::Typed: return "typed";
        case TranscriptionOutcome::Empty: return "empty";
        case TranscriptionOutcome::Silent: return "silent";
        case TranscriptionOutcome::Failed: return "failed";
    }
    // Reached only by a value outside the enumeration.
    return "failed";
}

// One output sample for each input sample; the output is sized beforehand, so transform writes in
// place.
std::vector<std::int16_t> to_i16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), audio_toolkit::audio::utils::to_pcm16);
    return out;
}

// One piece of the road's own work (a post-stop task, a paste, a notice's
// timer): counted so that wait_idle can wait for them all, and the end of
// the run for all but the notices' timers.
class Dictation::Work {
public:
    // notice_ adds 0 or 1, so a notice's timer is counted in both totals and other work only in
    // work_running_.
    explicit Work(Dictation& d, bool notice = false) : d_(d), notice_(notice) {
        std::lock_guard lk(d_.work_mu_);
        ++d_.work_running_;
        d_.notices_running_ += notice_;
    }
    // Both counts drop under one lock, so a waiter cannot see one changed without the other.
    ~Work() {
        std::lock_guard lk(d_.work_mu_);
        --d_.work_running_;
        d_.notices_running_ -= notice_;
        d_.work_cv_.notify_all();
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    // A plain reference, not a share: the closures that hold a Work capture a shared_ptr to the
    // Dictation as well.
    Dictation& d_;
    const bool notice_;
};

// What the post-stop task needs from the moment of the stop, held by value because a new press may
// change the Dictation's own fields while the task runs.
struct Dictation::PostStop {
    std::string binding_id;
    Instant stopped_at{};
    // The recorder's cancel generation at the stop. Any later difference means that this take was
    // cancelled.
    std::uint64_t operation_id = 0;
    std::uint64_t dictation_id = 0;
    bool secure_at_stop = false;
    bool post_process = false;
    // Whether the live card shows the progress. If so, later phases go out as "stream-phase-event"
    // and not as a new overlay state.
    bool streaming_card = false;
};

struct Dictation::PasteJob {
    std::uint64_t operation_id = 0;
    // text is what gets pasted, after any post-processing; raw_text only travels along to the
    // completion event.
    std::string text, raw_text;
    // The history row's id, once the post-stop task has stored it (none:
    // not stored). The paste does not wait for it: only what follows the
    // paste needs the row.
    std::shared_future<std::optional<std::int64_t>> entry;
    std::uint64_t dictation_id = 0;
    Instant stopped_at{};
    std::size_t sample_count = 0;
    Instant started_at{};
    // The overlay's generation when the paste was set up. The paste touches overlay and tray at
    // its end only if it is still the same.
    std::uint64_t overlay_generation = 0;
};

Dictation::Dictation(DictationHost host) : host_(std::move(host)) {}

// A host without a runtime of its own shares the platform's.
platform::Runtime& Dictation::runtime() { return host_.runtime ? *host_.runtime : platform::runtime(); }

void Dictation::emit(std::string_view name, const nlohmann::json& payload) {
    if (host_.events) host_.events->emit(name, payload);
}

bool Dictation::secure_now() const { return host_.secure_input && host_.secure_input->enabled(); }

// The window's own count goes first and the shared counter is the fallback. Values to be compared
// must both come from here, since the two counters need not agree.
std::uint64_t Dictation::overlay_generation() const {
    if (host_.overlay_window)
        if (auto own = host_.overlay_window->generation()) return *own;
    return host_.overlay->generation.load(std::memory_order_acquire);
}

void Dictation::show_overlay(std::string_view state) {
    if (host_.overlay_window) host_.overlay_window->show(state);
}

void Dictation::hide_overlay_window() {
    if (host_.overlay_window) host_.overlay_window->hide();
}

// The values used in this code are 1 from the start, 2 from the stop and 0 for idle.
void Dictation::set_tray_state(int state) {
    if (host_.feedback) host_.feedback->set_tray_state(state);
}

void Dictation::play_sound(FeedbackSound sound) {
    if (host_.feedback) host_.feedback->play_sound(sound);
}

void Dictation::watch_paste(std::optional<std::string> pasted, std::optional<std::int64_t> entry_id) {
    if (host_.correction_watch) host_.correction_watch->start(std::move(pasted), entry_id);
}

std::optional<StopSnapshot> Dictation::stop_snapshot() const {
    std::lock_guard lk(snapshot_mu_);
    return snapshot_;
}

std::optional<LastTakeAudio> Dictation::last_take_audio() const {
    std::lock_guard lk(last_take_mu_);
    return last_take_;
}

// Waits for notice timers too, so after a failure it returns only when the notice has run its
// time.
void Dictation::wait_idle() {
    std::unique_lock lk(work_mu_);
    work_cv_.wait(lk, [this] { return work_running_ == 0; });
}

bool Dictation::wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(work_mu_);
    return work_cv_.wait_for(lk, limit, [this] { return work_running_ == 0; });
}

// Ignores notice timers. With one paste and two timers the counts are 3 and 2 and it waits; when
// the paste ends they are 2 and 2 and it returns true. False means that the limit passed first.
bool Dictation::wait_takes_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(work_mu_);
    return work_cv_.wait_for(lk, limit, [this] { return work_running_ == notices_running_; });
}

// Kept until fail_take takes it out to choose its notice, or until the next take clears it.
void Dictation::set_cloud_card(std::optional<std::string> kind) {
    std::lock_guard lk(cloud_card_mu_);
    cloud_card_ = std::move(kind);
}

// ---- start -----------------------------------------------------------------

void Dictation::start(const std::string& binding_id, const std::string&) {
    const auto t0 = host_.clock->now();
    log::debug(kTarget, "TranscribeAction::start called for binding: {}", binding_id);
    auto& tm = *host_.transcriber;
    auto& rec = *host_.recorder;

    // Model kick-off.
    const auto ss = host_.settings->product();
    // Local work is prepared when a model is ready, or when paa is set to false. An unset paa does
    // not equal optional(false), so it does not count as a no.
    const bool local = tm.local_model_ready() || ss.sky.paa == std::optional<bool>(false);
    if (local) tm.initiate_model_load();
    {
        auto keep = shared_from_this();
        // On its own thread so that the key press does not wait for the preload. It is not counted
        // as Work, so wait_idle does not cover it.
        platform::spawn_named("vad-preload", [keep] { keep->host_.recorder->preload_vad(); }).detach();
    }
    const auto kickoff = host_.clock->now() - t0;

    if (local) {
        // Checked before anything visible happens: a return here has opened no latency record,
        // taken no id and left tray and overlay as they were.
        if (auto ok = tm.check_model_file(); !ok) {
            log::warn(kTarget, "Not starting recording: no model can transcribe it ({})", ok.error());
            return;
        }
    }

    // stop reads this id back from last_dictation_id_, which ties the latency record, the snapshot
    // and the paste to one take.
    const std::uint64_t dictation_id = ++last_dictation_id_;
    if (host_.latency) host_.latency->open_record(dictation_id);
    if (host_.polish) host_.polish->prewarm();
    if (host_.correction_watch) host_.correction_watch->stop();
    const auto t_tray = host_.clock->now();
    set_tray_state(1);
    const auto tray = host_.clock->now() - t_tray;

    const auto t_plan = host_.clock->now();
    const auto s = host_.settings->app();
    if (host_.latency)
        host_.latency->set_model(dictation_id, s.selected_model.empty() ? std::nullopt : std::optional(s.selected_model));
    bool streaming = false;
    // 0 is off, 1 is the usual mode and 2 is for a streaming local model. With VAD enabled and a
    // streaming model the value goes from 1 to 2; without a local model it stays 1, whatever the
    // selected model can do.
    std::uint8_t vad_mode = s.vad_enabled ? 1 : 0;
    if (auto streams = tm.selected_model_streams(); streams && local) {
        streaming = *streams;
        vad_mode = !s.vad_enabled ? 0 : (streaming ? 2 : 1);
    }
    tm.clear_pending_hearing();
    // The live worker decodes while the user speaks, or tells the stop path
    // to decode the take itself.
    if (local) tm.start_stream();
    const auto plan = host_.clock->now() - t_plan;

    const auto t_overlay = host_.clock->now();
    // The streaming card needs both the Live style and a model that streams; any other visible
    // style shows the plain recording state. The visible flag set here is one of the conditions
    // stop uses for streaming_card.
    if (s.overlay_style != settings::OverlayStyle::NoOverlay && host_.overlay_window) {
        host_.overlay_window->show(s.overlay_style == settings::OverlayStyle::Live && streaming ? "streaming" : "recording");
        host_.overlay->visible = true;
    }
    const auto overlay = host_.clock->now() - t_overlay;
    log::debug(kTarget, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
               took(kickoff), took(tray), took(plan), took(overlay));
    log::debug(kTarget, "Microphone mode - always_on: {}", s.always_on_microphone);

    const auto t1 = host_.clock->now();
    // The recorder gets the sending end, and the receiving end goes to the mic-ready thread below
    // once the recording has been accepted.
    auto [ready_tx, ready_rx] = platform::make_channel<audio_toolkit::audio::Ready>();
    auto started = rec.try_start_recording(binding_id, vad_mode, std::move(ready_tx));
    // Takes back what was begun above: the spooled file is discarded, the live stream stopped and
    // the tray set to idle. The overlay is not closed here, because the failure notice replaces
    // its content and hides it later. No completion event is sent, only "recording-error".
    if (!started) {
        log::warn(kTarget, "Failed to start recording: {}", started.error().message);
        if (host_.take_files) host_.take_files->discard();
        tm.stop_live_stream();
        show_failure_notice("mic_failed");
        set_tray_state(0);
        if (host_.feedback) host_.feedback->tell(TakeNotice::CouldNotStart);
        // Only these two kinds have a name of their own in the event; all others are sent as
        // "unknown".
        const char* type = started.error().kind == StartError::Kind::PermissionDenied ? "microphone_permission_denied"
                           : started.error().kind == StartError::Kind::NoInputDevice  ? "no_input_device"
                                                                                      : "unknown";
        emit("recording-error",
             nlohmann::json{{"error_type", type}, {"detail", user_errors::microphone_error_text(s.app_language)}});
        return;
    }
    log::debug(kTarget, "Recording request accepted in {}; waiting for first microphone samples",
               took(host_.clock->now() - t1));
    if (host_.cloud) host_.cloud->start_stream();
    {
        auto keep = shared_from_this();
        // Read here and not on the new thread, so that a stop arriving before that thread runs
        // still shows up as a changed generation.
        const auto generation = rec.recording_generation();
        platform::spawn_named("mic-ready", [keep, rx = std::move(ready_rx), generation, dictation_id]() mutable {
            keep->notify_recording_ready(std::move(rx), generation, dictation_id);
        }).detach();
    }
    if (host_.keys) host_.keys->set_secure_input_dictation(true);
    recording_active_.store(true, std::memory_order_release);
    if (host_.keys) host_.keys->update_cancel_binding();
    log::debug(kTarget, "TranscribeAction::start completed in {}", took(host_.clock->now() - t0));
}

// Runs on its own thread and waits for the first microphone samples. A stop can come at any point,
// so the generation is compared again before the sound and before the mute. The start sound is
// requested before the mute is applied, and the mute setting is read afresh after the wait.
void Dictation::notify_recording_ready(platform::Receiver<audio_toolkit::audio::Ready> rx, std::uint64_t generation,
                                       std::uint64_t dictation_id) {
    auto got = rx.recv();
    rx = {};
    // Nothing was received, so the recording never became ready: no sound, no mute and no latency
    // mark.
    if (!got) {
        log::debug(kTarget, "Microphone readiness wait ended without receiving samples");
        return;
    }
    auto& rec = *host_.recorder;
    if (rec.recording_generation() != generation) {
        log::debug(kTarget, "Microphone became ready for an inactive recording");
        return;
    }
    log::debug(kTarget, "Microphone is receiving samples; recording is ready");
    if (host_.latency) host_.latency->mark_for(dictation_id, sorvi::latency::Mark::MicFirstSample);
    const auto s = host_.settings->app();
    if (s.overlay_style != settings::OverlayStyle::NoOverlay && host_.overlay_window)
        host_.overlay_window->recording_ready();
    if (rec.recording_generation() != generation) return;
    if (s.audio_feedback) play_sound(FeedbackSound::Start);
    if (rec.recording_generation() != generation) return;
    if (host_.settings->app().mute_while_recording) rec.apply_mute();
}

// ---- stop ------------------------------------------------------------------

void Dictation::stop(bool post_process, const std::string& binding_id, const std::string&) {
    auto& rec = *host_.recorder;
    // Done first, so that a mic-ready thread still waiting finds another generation and does not
    // play the start sound or mute after the stop.
    rec.advance_recording_generation();
    if (host_.keys) host_.keys->set_secure_input_dictation(false);
    recording_active_.store(false, std::memory_order_release);
    if (host_.keys) host_.keys->update_cancel_binding();
    // The base for the waiting time in the completion event when no latency record supplies one.
    const auto stopped_at = host_.clock->now();
    const std::uint64_t dictation_id = last_dictation_id_.load();
    if (host_.latency) host_.latency->note_stop(dictation_id);

    // Taken before the tray and the overlay change. paste_transcription compares the front
    // application noted here with the one it finds later, and copies only if they differ.
    StopSnapshot snap;
    if (host_.workspace)
        if (auto f = host_.workspace->frontmost_application()) snap.frontmost = f->pid;
    snap.dictation_id = dictation_id;
    snap.secure_input = secure_now();
    // The kind of application is looked up only without secure input, and not when this program is
    // itself in front.
    if (!snap.secure_input && snap.frontmost && *snap.frontmost != host_.own_pid && host_.app_kinds && host_.workspace) {
        if (auto app = host_.workspace->running_application(*snap.frontmost); app && app->bundle_id)
            snap.app_kind = host_.app_kinds->kind_of(sorvi::app_context::BundleId{*app->bundle_id});
    }
    {
        std::lock_guard lk(snapshot_mu_);
        snapshot_ = snap;
    }
    const bool secure_at_stop = snap.secure_input;
    log::debug(kTarget, "TranscribeAction::stop called for binding: {}", binding_id);

    set_tray_state(2);
    const auto s = host_.settings->app();
    // The card continues only if the style is Live, a stream is running and the overlay is up.
    // Otherwise the overlay is switched to "transcribing", unless it is turned off.
    const bool streaming_card = s.overlay_style == settings::OverlayStyle::Live && host_.transcriber->stream_active() &&
                                host_.overlay->visible.load();
    if (streaming_card)
        emit("stream-phase-event", nlohmann::json{{"phase", "working"}, {"kind", "transcribing"}});
    else if (s.overlay_style != settings::OverlayStyle::NoOverlay && host_.overlay_window)
        host_.overlay_window->show("transcribing");
    // The mute is lifted before the stop sound, so that the sound is not played into it.
    rec.remove_mute();
    if (s.audio_feedback) play_sound(FeedbackSound::Stop);

    // Filled by position, so the order must follow PostStop's members. The cancel generation is
    // read here: a cancel from now on makes it differ.
    PostStop ctx{binding_id, stopped_at, rec.cancel_generation(), dictation_id, secure_at_stop, post_process, streaming_card};
    auto keep = shared_from_this();
    // Counted before the task is spawned, so a wait_idle called right after stop already sees it.
    // A Work can be neither copied nor moved, hence the pointer.
    auto work = std::make_shared<Work>(*this);
    runtime().spawn([keep, ctx = std::move(ctx), work]() mutable { keep->run_post_stop(std::move(ctx)); },
                    "post-stop task panicked");
    log::debug(kTarget, "TranscribeAction::stop completed in {}", took(host_.clock->now() - stopped_at));
}

// ---- post-stop -------------------------------------------------------------

namespace {

// Waits for the future in slices of the cancel check; false when cancelled first.
template <class Future, class Cancelled>
bool await_unless(Future& fut, std::chrono::milliseconds slice, const Cancelled& cancelled) {
    // A future that is already done gives true even if a cancel has come too, so callers check for
    // that again. False does not stop the work; its result is merely no longer awaited.
    while (fut.wait_for(slice) != std::future_status::ready)
        if (cancelled()) return false;
    return true;
}

}  // namespace

// One take on its way from the stop to the paste: what the post-stop steps
// hand each other. Its members go in reverse order: the take's name is
// given up before its file is removed.
struct Dictation::Take {
    Take(PostStop c, Recorder& r) : ctx(std::move(c)), rec(r) {}

    // Any change counts, so a cancel meant for a later take ends this one as well if it is still
    // under way.
    bool cancelled() const { return rec.cancel_generation() != ctx.operation_id; }

    PostStop ctx;
    Recorder& rec;
    // The take's file (as it was written while recording, or written after
    // the stop): removed on every way out that leaves it without a row that
    // keeps it.
    struct File {
        // Set as soon as a file exists, so that early returns remove it. Without a path the
        // destructor does nothing.
        std::optional<std::filesystem::path> path;
        bool keep = false;
        ~File() {
            std::error_code ec;
            // remove gives false without an error when the file is already gone; only a real error
            // is logged.
            if (path && !keep && !std::filesystem::remove(*path, ec) && ec)
                log::error(kTarget, "Failed to delete the audio of a dictation not kept: {}", ec.message());
        }
    } file;
    std::optional<recordings::SpooledTake> spooled;
    // Shared and constant: the file writer and the transcription read the same samples at once,
    // and a run left behind by a cancel still owns them.
    std::shared_ptr<const std::vector<float>> samples;
    std::size_t sample_count = 0;
    std::string file_name;
    std::optional<recordings::InUse> hold;
    std::optional<std::future<std::expected<void, WavError>>> wav_save;
    // Whether the audio is to be kept afterwards. A file spooled while recording is checked or
    // rewritten even when this is false.
    bool save_wav = false;
    Instant transcribe_start{};

    std::expected<TranscriptionResult, RouteError> result =
        std::unexpected(RouteError{RouteError::Kind::NoLocalModel, kNoLocalModel});
    bool wav_saved = false;
    bool keep = false;  // no secure input at the stop or now
    bool audio_kept = false;
    bool history_kept = false;
    std::uint32_t duration_ms = 0;

    std::string text;
    std::optional<std::string> post_processed, prompt;
    bool history_saved = false;
    std::optional<std::int64_t> entry_id;
};

// Sends no event. Callers that must report an outcome do so themselves, and cancelled takes report
// none.
void Dictation::back_to_idle() {
    host_.overlay->visible = false;
    hide_overlay_window();
    set_tray_state(0);
}

void Dictation::run_post_stop(PostStop ctx) {
    // The session guard: whatever way the task ends, the coordinator hears of it.
    struct Guard {
        // Declared before the Take and so destroyed after it: by the time the coordinator hears
        // that the pipeline is drained, the take's name is released and an unkept file removed.
        // The unload comes before that message.
        Dictation& d;
        ~Guard() {
            d.host_.transcriber->unload_if_immediate("transcription session");
            if (d.host_.coordinator) d.host_.coordinator->pipeline_drained();
        }
    } guard{*this};

    log::debug(kTarget, "Starting async transcription task for binding: {}", ctx.binding_id);
    Take take(std::move(ctx), *host_.recorder);
    if (!collect_samples(take)) return;
    name_take(take);
    if (!transcribe(take)) return;
    settle_audio(take);
    // Transcribing and waiting for the file take time, so a cancel is looked for again before an
    // error or a text is acted on.
    if (take.cancelled()) {
        log::debug(kTarget, "Transcription operation cancelled before output handling");
        back_to_idle();
        return;
    }
    if (!take.result) return fail_take(take);
    log::debug(kTarget, "Transcription completed in {}: '{}'", took(host_.clock->now() - take.transcribe_start),
               "[REDACTED]");
    if (!post_process_text(take)) return;
    // An empty take is still stored if it may be kept, but nothing is pasted and the outcome is
    // Empty.
    if (take.text.empty()) {
        store_take(take);
        take.hold.reset();
        show_empty_notice(take.sample_count);
        set_tray_state(0);
        emit_transcription_complete(TranscriptionOutcome::Empty, take.sample_count, take.ctx.stopped_at,
                                    take.ctx.dictation_id, {});
        return;
    }
    // The text goes to the paste at once; the history row is written
    // meanwhile (a database write is most of the wait on a busy machine).
    std::promise<std::optional<std::int64_t>> entry;
    start_paste(take, entry.get_future().share());
    store_take(take);
    take.hold.reset();
    // Must be reached with or without a stored row, as the paste thread blocks on this value. An
    // empty id tells it that there is no row to annotate.
    entry.set_value(take.entry_id);
}

// Ends the recording and brings its samples into the take. False means that the task is over:
// overlay and tray are already dealt with, and the completion event has been sent unless the take
// was cancelled.
bool Dictation::collect_samples(Take& take) {
    const auto& ctx = take.ctx;
    auto& tm = *host_.transcriber;
    const auto task_start = host_.clock->now();
    auto taken = take.rec.stop_recording(ctx.binding_id, ctx.operation_id);
    // Finished only after the recorder has stopped. The path is noted at once, so each early
    // return below also removes the spooled file.
    take.spooled = host_.take_files ? host_.take_files->finish() : std::nullopt;
    if (take.spooled) take.file.path = take.spooled->path;
    if (!taken) {
        log::debug(kTarget, "No samples retrieved from recording stop");
        tm.stop_live_stream();
        back_to_idle();
        if (!take.cancelled())
            emit_transcription_complete(TranscriptionOutcome::Empty, 0, ctx.stopped_at, ctx.dictation_id, {});
        return false;
    }
    take.samples = std::make_shared<const std::vector<float>>(std::move(*taken));
    take.sample_count = take.samples->size();
    if (host_.latency) {
        host_.latency->mark_for(ctx.dictation_id, sorvi::latency::Mark::SamplesReady);
        host_.latency->set_audio_length(ctx.dictation_id, take.sample_count);
    }
    const bool silent = take.rec.last_capture_all_zero();
    log::debug(kTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
               took(host_.clock->now() - task_start), take.sample_count);

    // A card left by an earlier take must not explain this one, so it is cleared before the cloud
    // route can run. The lock is not held across show_card.
    if (!take.cancelled()) {
        {
            std::lock_guard lk(cloud_card_mu_);
            cloud_card_.reset();
        }
        if (silent) {
            // The audio host of this system grants the microphone.
            log::warn(kSkyTarget, "dictation: the whole take was silence, microphone permission {}", "Granted");
            if (host_.cloud) host_.cloud->show_card("mikrofon");
            std::lock_guard lk(cloud_card_mu_);
            cloud_card_.reset();
        }
    }
    // No samples and silence part ways here: silence gets the microphone notice and the outcome
    // Silent, while an empty take closes the overlay quietly. Both report 0 samples, even if the
    // silent take had some.
    if (take.sample_count == 0 || silent) {
        log::debug(kTarget, "Recording produced no audio samples; skipping persistence");
        if (take.sample_count == 0 && !silent) log::warn(kTarget, "dictation: no speech heard in the take; nothing sent");
        tm.stop_live_stream();
        if (silent)
            show_failure_notice("mic_failed");
        else
            back_to_idle();
        set_tray_state(0);
        emit_transcription_complete(silent ? TranscriptionOutcome::Silent : TranscriptionOutcome::Empty, 0,
                                    ctx.stopped_at, ctx.dictation_id, {});
        return false;
    }
    return true;
}

// The take's name: created exclusively (the next free second on a
// collision) and held in use until the task ends. The file written while
// recording is the take's file; it is brought to the take's samples (the
// stop may have added some) and stays until the take has its text, also
// when the audio is not kept afterwards, so that a kill during the
// transcription loses nothing.
void Dictation::name_take(Take& take) {
    {
        // The earlier take's audio is forgotten as soon as a new take has samples, whether or not
        // the new one succeeds.
        std::lock_guard lk(last_take_mu_);
        last_take_.reset();
    }
    const auto settings_now = host_.settings->product();
    const auto dir = host_.history->recordings_dir();
    const auto unix_second =
        std::chrono::duration_cast<std::chrono::seconds>(host_.clock->system_now().time_since_epoch()).count();
    take.file_name = recordings::take_name(unix_second);
    // Audio is kept only under the Days3 retention and never when secure input was on at the stop.
    take.save_wav =
        settings_now.privacy.audio_retention == sorvi::settings::AudioRetention::Days3 && !take.ctx.secure_at_stop;
    // Writes or checks the file on the blocking pool while the transcription runs. With written
    // set, the existing file is only checked for its sample count; otherwise it is written first
    // and then checked.
    auto write_take = [&](const std::filesystem::path& path, bool written) {
        take.wav_save =
            runtime().spawn_blocking([path, samples = take.samples, written]() -> std::expected<void, WavError> {
                if (!written)
                    if (auto r = audio_toolkit::audio::utils::write_wav_file(path, *samples); !r)
                        return std::unexpected(WavError{WavError::Kind::Write, r.error()});
                if (auto v = audio_toolkit::audio::utils::verify_wav_sample_count(path, samples->size()); !v)
                    return std::unexpected(WavError{WavError::Kind::Verify, v.error()});
                return {};
            });
    };
    auto& spooled = take.spooled;
    // Under secure input the spooled file is passed over; its path is already in take.file, so it
    // is removed when the task ends.
    if (spooled && !take.ctx.secure_at_stop) {
        take.file_name = spooled->file_name;
        take.hold.emplace(std::move(spooled->hold));
        // The file is reused only if it is complete and holds as many samples as the take. With
        // 48000 samples in the file and 48320 in the take, it is written anew in full.
        write_take(spooled->path, spooled->complete && spooled->samples == take.samples->size());
    } else if (take.save_wav) {
        if (auto made = recordings::create_take(dir, unix_second)) {
            // May differ from the name set above when that second was already taken, so name, hold
            // and path are all taken from the same result.
            take.file_name = made->file_name;
            take.hold.emplace(std::move(made->hold));
            take.file.path = made->path;
            write_take(made->path, false);
        } else {
            // Not fatal: the take goes on without a file, and wav_save stays empty.
            log::error(kTarget, "Failed to save WAV file: {}", made.error());
        }
    } else {
        // No file is written, but the name still goes into the history row and is therefore held.
        take.hold.emplace(take.file_name);
    }
    take.transcribe_start = host_.clock->now();
}

// The cloud route, then the local model. A cancel while the route works:
// the work is dropped, no event, and false.
bool Dictation::transcribe(Take& take) {
    auto& tm = *host_.transcriber;
    const auto cancelled = [&take] { return take.cancelled(); };
    // The writer must be finished before the return: the take's destructor removes the file, and a
    // writer still at work could create it again afterwards.
    const auto abandon = [&](std::string_view line) {
        log::debug(kTarget, "{}", line);
        tm.stop_live_stream();
        back_to_idle();
        if (take.wav_save) take.wav_save->wait();
        return false;
    };
    const auto failed = [](std::string message) {
        return std::unexpected(RouteError{RouteError::Kind::Failed, std::move(message)});
    };
    CloudAnswer cloud;
    // Without a cloud route the default answer is used, and the choice below falls to the local
    // model.
    if (host_.cloud) {
        auto fut = runtime().spawn_blocking([c = host_.cloud, samples = take.samples] { return c->dictate(samples); });
        if (!await_unless(fut, host_.cancel_check, cancelled))
            return abandon("Transcription operation cancelled while Sky worked");
        cloud = fut.get();
    }
    // taken means that the cloud has settled the matter, with a text or an error. Its error is
    // final for this take; the local model is not tried after it.
    if (cloud.taken) {
        tm.stop_live_stream();
        if (cloud.result) take.result = std::move(*cloud.result);
        else take.result = failed(std::move(cloud.result.error()));
    } else if (tm.local_model_ready()) {
        if (!take.cancelled()) {
            // The local run on the blocking pool, raced against the cancel check.
            auto keep = shared_from_this();
            auto fut = runtime().spawn_blocking([keep, samples = take.samples] {
                // The samples are copied because the shared ones are constant and may still be
                // read by the file writer.
                return keep->host_.transcriber->transcribe_take(std::vector<float>(*samples));
            });
            if (!await_unless(fut, host_.cancel_check, cancelled))
                return abandon("Transcription operation cancelled during the local run");
            if (auto r = fut.get()) take.result = std::move(*r);
            else take.result = failed(std::move(r.error()));
        } else {
            tm.stop_live_stream();
            take.result = failed("cancelled before the local run");
        }
    } else {
        tm.stop_live_stream();
        take.result = std::unexpected(RouteError{RouteError::Kind::NoLocalModel, kNoLocalModel});
    }
    return true;
}

// The written audio's fate: kept past the text only when audio is kept,
// never for a take made under secure input.
void Dictation::settle_audio(Take& take) {
    // get waits for the writer, so from here on the file can be moved or removed without meeting
    // it.
    if (take.wav_save) {
        auto r = take.wav_save->get();
        if (r)
            take.wav_saved = true;
        else if (r.error().kind == WavError::Kind::Verify)
            log::error(kTarget, "WAV verification failed: {}", r.error().message);
        else
            log::error(kTarget, "Failed to save WAV file: {}", r.error().message);
    }
    // Secure input is asked for again, so a take also goes unkept if it was turned on after the
    // stop.
    take.keep = !take.ctx.secure_at_stop && !secure_now();
    if (!take.keep) {
        log::debug(kTarget, "Secure input at the stop; this dictation is not kept");
        take.wav_saved = false;
    }
    // Written only to outlive a kill: the audio goes once the take has its text.
    take.audio_kept = take.wav_saved && take.save_wav;
    take.history_kept =
        host_.settings->product().privacy.history_retention != sorvi::settings::HistoryRetention::DontKeep;
    // Equals samples / 16, the milliseconds at 16000 samples a second: 48000 samples give 48000 *
    // 125 / 2000 = 3000 ms. The product is formed in 64 bits, and the result is capped before it
    // is narrowed to 32.
    take.duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(take.sample_count) * 125 / 2000, std::numeric_limits<std::uint32_t>::max()));
}

// Holds the samples in memory only where no audio file is kept but history is. With a kept file
// there is no need for it, and without history nothing is remembered.
void Dictation::remember_take(const Take& take, std::int64_t entry_id) {
    if (!take.audio_kept && take.history_kept) {
        std::lock_guard lk(last_take_mu_);
        last_take_ = LastTakeAudio{to_i16(*take.samples), entry_id};
    }
}

// A take without text: its audio waits for a later try, and the notice
// names the cloud card's cause when no local model could be asked.
void Dictation::fail_take(Take& take) {
    const auto& ctx = take.ctx;
    const auto& error = take.result.error();
    // Checked once more because a cancelled take must show no notice and send no event.
    if (take.cancelled()) {
        log::debug(kTarget, "Transcription operation cancelled after transcription error");
        back_to_idle();
        return;
    }
    log::error(kTarget, "Transcription failed: {}", error.message);
    const bool no_local_model = error.kind == RouteError::Kind::NoLocalModel;
    if (!no_local_model)
        emit("transcription-error", user_errors::engine_error_text(host_.settings->app().app_language, error.message));
    // The row is written without a text, so that the dictation can be found and tried again. A
    // take touched by secure input leaves neither row nor audio.
    if (take.keep) {
        auto kept_fut = runtime().spawn_blocking(
            [h = host_.history, file_name = take.file_name, samples = take.samples, wav_saved = take.wav_saved] {
                return h->keep_failed_audio(file_name, samples, wav_saved);
            });
        auto kept = kept_fut.get();
        // The row names the kept audio, or the take's file when it could not be moved.
        take.file.keep = true;
        DictationRow row;
        row.file_name = kept.value_or(take.file_name);
        row.post_process_requested = ctx.post_process;
        row.duration_ms = take.duration_ms;
        if (auto id = host_.history->record_dictation(row))
            remember_take(take, *id);
        else
            log::error(kTarget, "Failed to save failed history entry: {}", id.error());
    }
    // The notice to show. Only a missing local model lets the cloud card refine it: "nett" and
    // "server" give "net_failed", and the two microphone cards give "mic_failed".
    std::string kind = "failed";
    if (no_local_model) {
        std::optional<std::string> card;
        {
            std::lock_guard lk(cloud_card_mu_);
            // Read and cleared in one step, so that a card explains one failed take at most.
            card = std::exchange(cloud_card_, std::nullopt);
        }
        if (card == "nett" || card == "server") kind = "net_failed";
        if (card == "mikrofon" || card == "mikrofon_nektet") kind = "mic_failed";
    }
    show_failure_notice(kind);
    set_tray_state(0);
    // The page names the missing model as the cause.
    const std::string_view reason =
        !no_local_model ? std::string_view{}
        : host_.settings->app().selected_model.empty() ? std::string_view("ingen_modell")
                                                        : std::string_view("modell_mangler");
    emit_transcription_complete(TranscriptionOutcome::Failed, take.sample_count, ctx.stopped_at, ctx.dictation_id, {},
                                reason);
}

// The post-process binding's take goes through the provider; false when a
// cancel came first.
bool Dictation::post_process_text(Take& take) {
    // The progress display changes for any take of the post-process binding, even when no provider
    // is set and the text passes through as it is.
    const auto& ctx = take.ctx;
    if (ctx.post_process) {
        if (ctx.streaming_card)
            emit("stream-phase-event", nlohmann::json{{"phase", "working"}, {"kind", "polishing"}});
        else
            show_overlay("processing");
    }
    take.text = take.result->text;
    if (ctx.post_process && host_.polish) {
        auto fut = runtime().spawn_blocking([p = host_.polish, text = take.text] { return p->post_process(text); });
        if (!await_unless(fut, host_.cancel_check, [&take] { return take.cancelled(); })) {
            log::debug(kTarget, "Transcription operation cancelled during output handling");
            back_to_idle();
            return false;
        }
        // Without an answer take.text stays the transcription, and post_processed and prompt stay
        // unset, so the row does not claim a processed text.
        if (auto out = fut.get()) {
            take.text = *out;
            take.post_processed = *out;
            const auto s = host_.settings->app();
            // Left as an empty string when no prompt is selected or the selected id matches none
            // in the list.
            take.prompt = std::string();
            if (s.post_process_selected_prompt_id)
                for (const auto& p : s.post_process_prompts)
                    if (p.id == *s.post_process_selected_prompt_id) take.prompt = p.prompt;
        }
    }
    // Covers a cancel that came as the provider finished, and also takes that had no provider
    // step.
    if (take.cancelled()) {
        log::debug(kTarget, "Transcription operation cancelled before paste");
        back_to_idle();
        return false;
    }
    return true;
}

// Runs beside the paste thread and leaves entry_id empty when the take is not kept or the write
// fails.
void Dictation::store_take(Take& take) {
    if (!take.keep) return;
    const auto& result = *take.result;
    // The row carries the transcription itself in its text field, and the processed text apart
    // from it. The values go by position, so their order must follow DictationRow.
    DictationRow row{take.file_name,  result.text,      take.ctx.post_process, take.post_processed,
                     take.prompt,     take.duration_ms, result.clean_stats};
    row.polish_skipped = result.polish_skipped;
    if (auto id = host_.history->record_dictation(row)) {
        take.history_saved = true;
        take.entry_id = *id;
        // Only a stored row can save the file. If the write fails, keep stays false and the file
        // goes with the take.
        take.file.keep = take.audio_kept;
        if (host_.latency) host_.latency->mark_for(take.ctx.dictation_id, sorvi::latency::Mark::HistoryDone);
        remember_take(take, *id);
    } else {
        log::error(kTarget, "Failed to save history entry: {}", id.error());
    }
}

void Dictation::start_paste(Take& take, std::shared_future<std::optional<std::int64_t>> entry) {
    const auto& ctx = take.ctx;
    // Copies what the paste needs, since the Take belongs to the post-stop task and may be gone
    // before the paste ends. The order follows PasteJob's members.
    PasteJob job{ctx.operation_id,   take.text,         take.result->raw_text, std::move(entry),
                 ctx.dictation_id,   ctx.stopped_at,    take.sample_count,     host_.clock->now(),
                 overlay_generation()};
    try {
        auto self = shared_from_this();
        // Created before the thread, so there is no moment between the post-stop task and the
        // paste when the count of running work is 0.
        auto work = std::make_shared<Work>(*this);
        platform::spawn_named("paste", [self, job = std::move(job), work]() mutable {
            self->paste_transcription(std::move(job));
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread nobody else would close the overlay or report an outcome, so both are
        // done here. The caller still stores the row afterwards.
        log::error(kTarget, "Failed to start the paste thread: {}", e.what());
        back_to_idle();
        emit_transcription_complete(TranscriptionOutcome::Failed, take.sample_count, ctx.stopped_at, ctx.dictation_id,
                                    {});
    }
}

// ---- paste -----------------------------------------------------------------

void Dictation::paste_transcription(PasteJob job) {
    auto& rec = *host_.recorder;
    // The last look for a cancel in this method; after it the text goes out.
    if (rec.cancel_generation() != job.operation_id) {
        log::debug(kTarget, "Transcription operation cancelled before paste");
        back_to_idle();
        return;
    }
    bool copy_only = false;
    // The emoji panel (only while the fn-key tap runs).
    if (auto* keys = host_.keys.get(); keys && keys->fn_tap_active() && keys->picker_has_keyboard()) {
        keys->send_escape();
        bool gone = false;
        // Gives the panel up to four pauses of 120 ms, 480 ms in all, to let go of the keyboard,
        // and stops at the first check that finds it gone.
        for (int i = 0; i < 4 && !gone; ++i) {
            host_.clock->sleep_for(120ms);
            gone = !keys->picker_has_keyboard();
        }
        if (!gone) {
            log::warn("orvik_app_lib::fn_key", "Paste: the emoji panel kept the keyboard; copied only");
            copy_only = true;
        }
    }
    // Read after the wait for the panel, so that it tells which application is in front now.
    std::optional<std::int32_t> front_now;
    if (host_.workspace)
        if (auto f = host_.workspace->frontmost_application()) front_now = f->pid;
    if (!copy_only) {
        std::optional<std::int32_t> at_stop;
        // A new press may already have replaced the snapshot. One from another dictation is
        // ignored, and the comparison below then does not apply.
        if (auto snap = stop_snapshot(); snap && snap->dictation_id == job.dictation_id) at_stop = snap->frontmost;
        // Both sides must be known: an unknown front application on either side does not prevent
        // the paste.
        if (at_stop && front_now && *at_stop != *front_now) copy_only = true;
    }
    // A leading space may be added to this copy only. job.text stays as it was for the completion
    // event and for the copy made when the front application changed.
    std::string text = job.text;
    const auto ss = host_.settings->product();
    if (ss.gesture.join_space && !text.empty() && host_.correction_watch) {
        if (auto last = host_.correction_watch->last_paste(); last && front_now && last->frontmost == front_now) {
            const auto now = host_.clock->now();
            // Within 180 s of the last paste. The first test covers a last paste stamped later
            // than now, where the difference would be negative.
            const bool recent = now < last->at || now - last->at < 180s;
            const std::uint64_t keys = host_.keys ? host_.keys->key_event_count() : 0;
            // A space is put in front only if the text continues the last paste: same application,
            // no key event since, no line break at its end and a letter or digit first. After
            // "Hei." the text "Det går" becomes " Det går", while ", men" stays as it is.
            if (recent && !last->ended_with_line_break && keys == last->key_events && first_is_alnum(text))
                text = " " + text;
        }
    }

    TranscriptionOutcome outcome = TranscriptionOutcome::Typed;
    bool copied = false, pasted_in = false;
    std::string not_typed;
    // The window's line: the text was not pasted, and whether it is on the clipboard.
    const auto not_pasted = [&copied] { return nlohmann::json{{"copied", copied}}; };
    // Gives the error text on failure and nothing on success; a missing clipboard is a failure
    // too.
    const auto copy = [&](const std::string& t) -> std::optional<std::string> {
        return host_.paste ? host_.paste->copy(t) : std::optional<std::string>("no clipboard");
    };
    // Blocks until the post-stop task has stored the row or given up. It can be asked repeatedly,
    // as the future is shared.
    const auto entry_id = [&job] { return job.entry.get(); };
    if (copy_only) {
        log::debug(kTarget, "Front app changed since the stop; copying instead of pasting");
        watch_paste(std::nullopt, entry_id());
        if (auto e = copy(job.text)) {
            log::error(kTarget, "Failed to copy transcription: {}", *e);
            outcome = TranscriptionOutcome::Failed;
        } else {
            copied = true;
        }
    } else {
        // Stands as the result when the host has no paste service, so that case runs through the
        // error handling below.
        std::expected<clipboard::PasteDone, clipboard::PasteError> pasted =
            std::unexpected(clipboard::PasteError{{}, "no paste"});
        // An earlier paste that still waits for its window's read stops
        // waiting: this one does not queue behind it.
        if (host_.paste) host_.paste->begin();
        {
            // One paste at a time. begin is called before the lock because the earlier paste that
            // it tells to stop waiting may be holding it.
            std::lock_guard lk(paste_mu_);
            if (host_.latency) host_.latency->expect_receipt(job.dictation_id);
            if (host_.paste) pasted = host_.paste->paste(text);
        }
        if (pasted) {
            pasted_in = true;
            log::debug(kTarget, "Text pasted successfully in {}", took(host_.clock->now() - job.started_at));
            const auto id = entry_id();
            // Needs a stored row: a take without one has nothing to note this on.
            if (pasted->typed_instead && id && host_.history) host_.history->note_typed_instead(*id);
            watch_paste(text, id);
        } else if (pasted.error().kind == clipboard::PasteError::Kind::CopyInstead) {
            // The paste service asks for a copy instead. If that works the outcome remains Typed
            // and no "paste-error" is sent; only a failed copy makes it Failed.
            watch_paste(std::nullopt, entry_id());
            if (auto e = copy(text)) {
                log::error(kTarget, "Failed to copy transcription: {}", *e);
                emit("paste-error", not_pasted());
                outcome = TranscriptionOutcome::Failed;
            } else {
                copied = true;
            }
        } else if (pasted.error().kind == clipboard::PasteError::Kind::WaitEnded) {
            // A newer paste owns the clipboard now, or the program quits.
            log::error(kTarget, "Failed to paste transcription: {}", pasted.error().message);
            // Nothing is copied in this case, so copied stays false and the clipboard keeps what
            // the newer paste put there.
            watch_paste(std::nullopt, entry_id());
            emit("paste-error", not_pasted());
            outcome = TranscriptionOutcome::Failed;
        } else {
            log::error(kTarget, "Failed to paste transcription: {}", pasted.error().message);
            // The part that was not typed; if it is not empty, the history row is marked as partly
            // typed below.
            not_typed = pasted.error().not_typed;
            watch_paste(std::nullopt, entry_id());
            if (auto e = copy(text))
                log::error(kTarget, "Failed to copy after a failed paste: {}", *e);
            else
                copied = true;
            // Sent after the copy, so that it carries the right copied value. The outcome is
            // Failed even when the text reached the clipboard.
            emit("paste-error", not_pasted());
            outcome = TranscriptionOutcome::Failed;
        }
    }
    if (const auto id = entry_id(); !pasted_in && id && host_.history) {
        if (not_typed.empty()) host_.history->note_not_pasted(*id, copied);
        else host_.history->note_typed_partly(*id, not_typed);
    }
    if (!pasted_in && host_.feedback) host_.feedback->tell(copied ? TakeNotice::NotPastedCopied : TakeNotice::NotPastedLost);
    // Another generation means that something newer has taken over the overlay, such as the next
    // dictation; overlay and tray are then left to it.
    if (overlay_generation() == job.overlay_generation) {
        if (copied) {
            show_overlay("copied");
            delayed_hide(2900ms);
        } else {
            host_.overlay->visible = false;
            hide_overlay_window();
        }
        set_tray_state(0);
    }
    emit_transcription_complete(outcome, job.sample_count, job.stopped_at, job.dictation_id,
                                std::pair{job.raw_text, job.text});
}

// ---- outcome and notices ---------------------------------------------------

void Dictation::emit_transcription_complete(TranscriptionOutcome outcome, std::size_t sample_count,
                                            Instant stopped_at, std::uint64_t dictation_id,
                                            const std::optional<std::pair<std::string, std::string>>& texts,
                                            std::string_view reason) {
    using sorvi::latency::LatencyOutcome;
    // Stays empty without a latency service or when the record gives no time; the wait is then
    // measured from the stop.
    std::optional<double> closed;
    if (host_.latency) {
        const LatencyOutcome as = outcome == TranscriptionOutcome::Typed   ? LatencyOutcome::Typed
                                  : outcome == TranscriptionOutcome::Empty ? LatencyOutcome::Empty
                                  : outcome == TranscriptionOutcome::Silent ? LatencyOutcome::Silent
                                                                            : LatencyOutcome::Failed;
        closed = host_.latency->close_record(dictation_id, as);
    }
    const auto now = host_.clock->now();
    // The record's key-up to paste (or text) time; measured here without one.
    const double wait =
        closed ? *closed : now > stopped_at ? std::chrono::duration<double>(now - stopped_at).count() : 0.0;
    nlohmann::json payload;
    payload["outcome"] = outcome_name(outcome);
    // The sample count at 16000 a second: 24000 samples are reported as 1.5 s.
    payload["audio_seconds"] = static_cast<double>(sample_count) / static_cast<double>(kSampleRate);
    payload["wait_seconds"] = wait;
    // Takes that did not reach the paste carry no texts, so both fields are null and not empty
    // strings.
    payload["raw_text"] = texts ? nlohmann::json(texts->first) : nlohmann::json(nullptr);
    payload["text"] = texts ? nlohmann::json(texts->second) : nlohmann::json(nullptr);
    payload["reason"] = reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason);
    try {
        // An exception from a listener or the payload ends here, so the caller's remaining steps
        // still run.
        emit("transcription-complete-event", payload);
    } catch (const std::exception& e) {
        log::warn(kTarget, "Failed to emit transcription complete: {}", e.what());
    }
}

void Dictation::delayed_hide(std::chrono::milliseconds second_pause) {
    auto self = shared_from_this();
    // Marked as a notice, so that wait_takes_for does not wait for the pauses while wait_idle
    // does.
    auto work = std::make_shared<Work>(*this, true);
    platform::spawn_named("overlay-hide", [self, second_pause, work] {
        self->host_.clock->sleep_for(self->host_.notice_first_pause);
        // Noted after the first pause. If the generation changes during the second one, something
        // newer is on show and this timer leaves it alone. The tray is not touched here; callers
        // set it themselves.
        const auto gen = self->overlay_generation();
        self->host_.clock->sleep_for(second_pause);
        if (self->overlay_generation() != gen) return;
        self->host_.overlay->visible = false;
        self->hide_overlay_window();
    }).detach();
}

// kind is the overlay state to show. The overlay stays up for the host's first pause plus 2200 ms,
// and the call returns without waiting for it.
void Dictation::show_failure_notice(std::string_view kind) {
    if (host_.settings->app().audio_feedback) play_sound(FeedbackSound::Error);
    show_overlay(kind);
    delayed_hide(2200ms);
}

void Dictation::show_empty_notice(std::size_t sample_count) {
    // 8000 samples, 0.5 s, close the overlay without a sound; 16000 samples, 1 s, get the error
    // sound and the "nothing" notice.
    if (sample_count < kEmptyNoticeMin) {
        host_.overlay->visible = false;
        hide_overlay_window();
        return;
    }
    if (host_.settings->app().audio_feedback) play_sound(FeedbackSound::Error);
    show_overlay("nothing");
    delayed_hide(1400ms);
}

}  // namespace actions
