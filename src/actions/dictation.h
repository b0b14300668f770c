#pragma once
// One dictation from the start effect to the paste: the start action, the
// readiness watcher, the stop action, the post-stop task, the paste thread
// and the notices. What the road needs of its neighbours (the recorder, the
// transcription manager, history, the cloud, the overlay and tray, the
// paste layer, the desktop) comes through the interfaces of `DictationHost`
// (here and in actions/ports.h), so tests drive the whole road with doubles
// and the program wires the real managers (actions/wiring.h,
// app/dictation_road.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "actions/ports.h"
#include "audio_toolkit/audio/sink.h"
#include "clipboard/paste_target.h"
#include "managers/transcription/types.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/base/runtime.h"
#include "platform/input/secure_input.h"
#include "platform/shell/events_fwd.h"
#include "platform/workspace/workspace.h"
#include "recordings/take_spool.h"
#include "settings/app_settings.h"
#include "sorvi/app_context/app_kind.h"
#include "sorvi/settings/sorvi_settings.h"

namespace sorvi::latency {
class Latency;
}

namespace actions {

inline constexpr std::string_view kTarget = "orvik_app_lib::actions";

// ---- neighbours ----------------------------------------------------------

struct StartError {
    enum class Kind { Other, PermissionDenied, NoInputDevice };
    std::string message;  // with its chain of causes
    Kind kind = Kind::Other;
};

// The audio recording manager as the road uses it.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual std::expected<void, StartError> try_start_recording(const std::string& binding_id, std::uint8_t vad_mode,
                                                                platform::Sender<audio_toolkit::audio::Ready> ready) = 0;
    // The take's samples, or none (another binding, a cancel).
    virtual std::optional<std::vector<float>> stop_recording(const std::string& binding_id,
                                                             std::uint64_t observed_cancel) = 0;
    virtual bool is_recording() const = 0;
    virtual std::uint64_t cancel_generation() const = 0;
    virtual std::uint64_t recording_generation() const = 0;
    virtual void advance_recording_generation() = 0;
    virtual bool last_capture_all_zero() const = 0;
    virtual void preload_vad() = 0;
    virtual void apply_mute() = 0;
    virtual void remove_mute() = 0;
};

// The transcription manager as the road uses it.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    // A loaded model, or a selected model whose file resolves.
    virtual bool local_model_ready() = 0;
    virtual void initiate_model_load() = 0;
    // With no model loaded: the selected model's file, or why it cannot be had.
    virtual std::expected<void, std::string> check_model_file() = 0;
    // The selected model's streaming flag; none when the model is unknown.
    virtual std::optional<bool> selected_model_streams() = 0;
    virtual void start_stream() {}
    virtual bool stream_active() { return false; }
    // A new dictation begins: a second hearing left from an earlier one
    // must not be taken for it.
    virtual void clear_pending_hearing() {}
    // The local route: the take's text (blocking).
    virtual std::expected<managers::transcription::TranscriptionResult, std::string> transcribe_take(
        std::vector<float> samples) = 0;
    virtual void stop_live_stream() = 0;
    virtual void unload_if_immediate(std::string_view reason) = 0;
};

struct DictationRow {
    std::string file_name;
    std::string text;  // empty for a failed take
    bool post_process_requested = false;
    std::optional<std::string> post_processed_text, post_process_prompt;
    std::uint32_t duration_ms = 0;
    std::optional<managers::transcription::CleanStats> stats;
    // Why polish was skipped for the text ("too_slow", ...), when it was.
    std::optional<std::string> polish_skipped{};
};

class History {
public:
    virtual ~History() = default;
    virtual std::filesystem::path recordings_dir() = 0;
    virtual std::expected<std::int64_t, std::string> record_dictation(const DictationRow& row) = 0;
    // The stored row's text was not pasted; it is on the clipboard or not.
    virtual void note_not_pasted(std::int64_t entry_id, bool on_clipboard) {
        (void)entry_id;
        (void)on_clipboard;
    }
    // The stored row's text was typed: the clipboard could not be set.
    virtual void note_typed_instead(std::int64_t entry_id) { (void)entry_id; }
    // The stored row's text was typed key by key up to a character that
    // could not be typed: `not_typed` (from that character on) did not land.
    virtual void note_typed_partly(std::int64_t entry_id, const std::string& not_typed) {
        (void)entry_id;
        (void)not_typed;
    }
    // Keeps a failed take's audio as "<stem>-venter.wav"; its name, or none.
    virtual std::optional<std::string> keep_failed_audio(const std::string& file_name,
                                                         std::shared_ptr<const std::vector<float>> samples,
                                                         bool wav_exists) = 0;
};

// The stop snapshot: where and when the user stopped.
struct StopSnapshot {
    std::optional<std::int32_t> frontmost;
    std::uint64_t dictation_id = 0;
    bool secure_input = false;
    std::optional<sorvi::app_context::AppKind> app_kind;
};

// The last take's audio (16-bit) and its history entry.
struct LastTakeAudio {
    std::vector<std::int16_t> samples;
    std::int64_t entry_id = 0;
};

struct DictationHost {
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Transcriber> transcriber;
    std::shared_ptr<History> history;
    std::shared_ptr<SettingsSource> settings;
    platform::shell::EventEmitter* events = nullptr;
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
    platform::Runtime* runtime = nullptr;  // the process's when null
    std::shared_ptr<platform::workspace::Workspace> workspace;
    std::shared_ptr<platform::input::SecureInput> secure_input;
    std::int32_t own_pid = 0;
    const sorvi::app_context::AppKindTable* app_kinds = nullptr;

    std::shared_ptr<CloudRoute> cloud;
    std::shared_ptr<TakeFiles> take_files;

    // Tray, overlay, sounds.
    std::shared_ptr<OverlayFlags> overlay = std::make_shared<OverlayFlags>();
    std::shared_ptr<OverlayWindow> overlay_window;
    std::shared_ptr<Feedback> feedback;

    // Keys and paste.
    std::shared_ptr<clipboard::PasteTarget> paste;
    std::shared_ptr<Keys> keys;
    std::shared_ptr<CorrectionWatch> correction_watch;
    std::shared_ptr<Polish> polish;

    // The dictations' latency records; none are kept when null.
    sorvi::latency::Latency* latency = nullptr;

    std::shared_ptr<Coordinator> coordinator;

    // Delays of the notices (tests shorten them).
    std::chrono::milliseconds notice_first_pause{100};
    std::chrono::milliseconds cancel_check{25};
};

// ---- the road --------------------------------------------------------------

enum class TranscriptionOutcome { Typed, Empty, Silent, Failed };
std::string_view outcome_name(TranscriptionOutcome o);

class Dictation : public std::enable_shared_from_this<Dictation> {
public:
    explicit Dictation(DictationHost host);

    // The start and stop actions of "transcribe" and
    // "transcribe_with_post_process" (the coordinator's thread).
    void start(const std::string& binding_id, const std::string& source);
    void stop(bool post_process, const std::string& binding_id, const std::string& source);

    // Process-wide values of the road.
    std::uint64_t last_dictation_id() const { return last_dictation_id_.load(); }
    bool recording_active() const { return recording_active_.load(); }
    std::optional<StopSnapshot> stop_snapshot() const;
    std::optional<LastTakeAudio> last_take_audio() const;

    // Waits until no post-stop task, paste or notice thread of this road runs
    // (tests, and the end of the run).
    void wait_idle();
    // The same with a time limit (real time); false when work still runs.
    bool wait_idle_for(std::chrono::milliseconds limit);
    // As wait_idle_for, but a notice that waits to be hidden is not waited for
    // (the end of the run).
    bool wait_takes_for(std::chrono::milliseconds limit);

    // The cloud card shown during the take (the cloud writes it).
    void set_cloud_card(std::optional<std::string> kind);

    // Notices (used by the flow; public for the start path's failures).
    void show_failure_notice(std::string_view kind);
    void show_empty_notice(std::size_t sample_count);
    // `reason`: why a failed take has no text, where the page can name it
    // ("ingen_modell": no model is chosen, "modell_mangler": the chosen
    // model's files are not there).
    void emit_transcription_complete(TranscriptionOutcome outcome, std::size_t sample_count,
                                     platform::Clock::steady_time stopped_at, std::uint64_t dictation_id,
                                     const std::optional<std::pair<std::string, std::string>>& texts,
                                     std::string_view reason = {});

    const DictationHost& host() const { return host_; }

private:
    struct PostStop;
    struct Take;
    struct PasteJob;
    class Work;

    void notify_recording_ready(platform::Receiver<audio_toolkit::audio::Ready> rx, std::uint64_t generation,
                                std::uint64_t dictation_id);
    // The post-stop task and its steps; a step that returns false has ended
    // the task.
    void run_post_stop(PostStop ctx);
    bool collect_samples(Take& take);
    void name_take(Take& take);
    bool transcribe(Take& take);
    void settle_audio(Take& take);
    void fail_take(Take& take);
    bool post_process_text(Take& take);
    void store_take(Take& take);
    void start_paste(Take& take, std::shared_future<std::optional<std::int64_t>> entry);
    void remember_take(const Take& take, std::int64_t entry_id);

    void paste_transcription(PasteJob job);
    void back_to_idle();
    void show_overlay(std::string_view state);
    void hide_overlay_window();
    void set_tray_state(int state);
    void play_sound(FeedbackSound sound);
    void watch_paste(std::optional<std::string> pasted, std::optional<std::int64_t> entry_id);
    void delayed_hide(std::chrono::milliseconds second_pause);
    void emit(std::string_view name, const nlohmann::json& payload);
    platform::Runtime& runtime();
    bool secure_now() const;
    std::uint64_t overlay_generation() const;

    DictationHost host_;
    std::atomic<std::uint64_t> last_dictation_id_{0};
    std::atomic<bool> recording_active_{false};
    mutable std::mutex snapshot_mu_;
    std::optional<StopSnapshot> snapshot_;
    mutable std::mutex last_take_mu_;
    std::optional<LastTakeAudio> last_take_;
    std::mutex paste_mu_;
    std::mutex cloud_card_mu_;
    std::optional<std::string> cloud_card_;

    std::mutex work_mu_;
    std::condition_variable work_cv_;
    int work_running_ = 0;
    int notices_running_ = 0;
};

// The mends of the take's file: "orvik-<second>.wav", created exclusively.
// The samples as 16-bit (times 32767, truncated, clamped).
std::vector<std::int16_t> to_i16(const std::vector<float>& samples);

}  // namespace actions
