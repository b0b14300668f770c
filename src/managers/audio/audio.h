#pragma once
// The audio recording manager: the application's one owner of the
// microphone. It keeps a capture stream open or closed by the microphone
// mode, records one dictation at a time into an AudioSink, lends its
// voice-activity detector to each recording, mutes the output around a
// recording, closes an on-demand stream after a pause, and reports whether
// the last recording delivered only zeros.
//
// Each field has its own lock; there is none around the whole object. Lock
// order where several are held: state -> stream_open -> applied_mute,
// recorder, vad, channel, device cache; stream_open -> recording_active;
// recorder -> vad; recording_active -> applied_mute. The atomics are read
// without any lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/sink.h"
#include "audio_toolkit/vad/vad.h"
#include "platform/audio/host.h"
#include "platform/base/clock.h"
#include "platform/shell/events_fwd.h"
#include "recorder/backend/backend.h"
#include "recorder/capture/engine.h"
#include "settings/store.h"

namespace managers::audio {

using audio_toolkit::audio::AudioSink;
using audio_toolkit::audio::Ready;
using audio_toolkit::audio::VadHandle;
using settings::VadBackend;

inline constexpr std::string_view kTarget = "orvik_app_lib::managers::audio";

enum class MicrophoneMode { AlwaysOn, OnDemand };

// An error with its display text, and the capture error behind it when
// there is one.
struct AudioError {
    std::string message;
    std::optional<orvik_recorder::capture::CaptureError> capture;
    const std::string& display() const { return message; }
    static AudioError of(std::string m) { return {std::move(m), std::nullopt}; }
    static AudioError from(orvik_recorder::capture::CaptureError e) {
        std::string m = e.display();
        return {std::move(m), std::move(e)};
    }
};

// The lid of a laptop: closed or not. The Linux probe reads
// /proc/acpi/button/lid/*/state ("closed" means closed; no file means open).
using LidProbe = std::function<bool()>;
bool lid_closed_from_proc(const std::filesystem::path& root = "/proc/acpi/button/lid");

// What the manager needs of the application.
struct AudioDeps {
    settings::SettingsHost* settings = nullptr;
    platform::shell::EventEmitter* events = nullptr;  // "settings-changed"
    std::shared_ptr<platform::audio::Host> host;       // the output's mute
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend;
    // The backend detector for a setting (SileroVad::load in the program).
    std::function<audio_toolkit::vad::DetectorResult(VadBackend)> make_detector;
    // Sends a block's band levels as "mic-level" to the overlay.
    std::function<void(const std::vector<float>&)> emit_mic_levels;
    // Stamps the dictation's "first speech stored" latency mark.
    std::function<void()> mark_first_stored;
    // Called as each take begins: what receives that take's kept samples
    // on the delivery thread (it must not block), or null.
    std::function<std::function<void(std::span<const float>)>()> take_tap;
    std::shared_ptr<platform::Clock> clock;  // the idle close and the extra buffer
    LidProbe lid_closed = [] { return lid_closed_from_proc(); };
    orvik_recorder::capture::EngineDeadlines deadlines;
};

using SamplesCallback = std::function<void(std::span<const float>)>;

// The resolution of the microphone to open.
struct ResolvedDevice {
    std::optional<std::string> device;   // empty: the system default
    std::optional<std::string> missing;  // the configured microphone the list lacks
    bool from_cache = false;
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
public:
    // Reads the settings; in mode AlwaysOn opens the stream at once and
    // fails with its error. `mode` overrides the setting's for this run.
    static std::expected<std::shared_ptr<AudioRecordingManager>, AudioError> create(
        AudioDeps deps, SamplesCallback samples_callback, std::optional<MicrophoneMode> mode = std::nullopt);
    ~AudioRecordingManager();
    AudioRecordingManager(const AudioRecordingManager&) = delete;
    AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

    std::expected<void, AudioError> start_microphone_stream();
    void stop_microphone_stream();
    void schedule_idle_close();

    std::expected<void, AudioError> preload_vad();
    std::expected<VadHandle, AudioError> take_vad();
    void return_vad(VadHandle handle);

    // VAD mode 0 (no detector), 1 or 2 (normal or long hangover).
    std::expected<void, AudioError> try_start_recording(const std::string& binding_id, std::uint8_t vad_mode,
                                                        std::optional<platform::Sender<Ready>> ready);
    // The samples (16 kHz mono), or none for another binding or a cancel.
    std::optional<std::vector<float>> stop_recording(const std::string& binding_id, std::uint64_t observed_cancel);
    void cancel_recording();
    void apply_mute();
    void remove_mute();

    bool is_recording() const { return recording_flag_.load(); }
    std::uint64_t cancel_generation() const { return cancel_generation_.load(); }
    std::uint64_t recording_generation() const { return recording_generation_.load(); }
    // A stop begins: a readiness wait of the recording gives up.
    void advance_recording_generation() { ++recording_generation_; }
    bool last_capture_all_zero() const { return last_capture_all_zero_.load(); }

    // Reconfiguration (run by the audio commands).
    std::expected<void, AudioError> set_selected_channel(std::optional<std::uint16_t> channel);
    std::expected<void, AudioError> switch_microphone();
    std::expected<void, AudioError> update_mode(MicrophoneMode mode);
    std::expected<void, AudioError> change_vad_backend(VadBackend backend);

    // A recording fed by pushed blocks instead of the microphone (the speed
    // test): the same sink, with the given detector.
    std::expected<void, AudioError> begin_injected_recording(VadHandle detector, const std::string& binding_id);
    // "stopped" once that recording has ended.
    std::expected<void, AudioError> push_injected_samples(std::span<const float> block);

    ResolvedDevice resolve_device(const settings::AppSettings& s);
    void clear_device_cache();

    MicrophoneMode mode() const;
    bool stream_open() const;
    std::optional<std::uint16_t> channel() const;

    // For tests: the level and samples forwarders have handed on all they took.
    void flush_callbacks();

    struct Forwarder;

private:
    AudioRecordingManager(AudioDeps deps, SamplesCallback samples);

    struct Recorder {
        std::unique_ptr<orvik_recorder::capture::CaptureEngine<AudioSink>> engine;
        std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    };
    struct Empty {};
    struct Lent {
        std::size_t frame_size = 0;
    };
    using VadSlot = std::variant<Empty, VadHandle, Lent>;
    struct RecordingState {
        enum class Kind { Idle, Recording, Stopping } kind = Kind::Idle;
        std::string binding_id;
    };
    // An applied mute remembers the output's mute before: true, false or
    // undetermined (absent).
    struct AppliedMute {
        std::optional<bool> previous;
    };
    struct Collected {
        std::optional<std::vector<float>> samples;
    };

    std::expected<Recorder, orvik_recorder::capture::CaptureError> open_recorder(const std::optional<std::string>& device,
                                                                                 std::optional<std::uint16_t> channel,
                                                                                 std::size_t frames_per_chunk);
    void close_recorder(Recorder rec);
    // Stops the recording on `rec` and finishes its sink.
    std::optional<std::vector<float>> stop_and_collect(Recorder& rec);
    std::optional<std::vector<float>> finish_injected();
    void undo_mute(bool log);
    std::expected<VadHandle, AudioError> make_vad(VadBackend backend);
    std::unique_ptr<AudioSink> make_sink(VadHandle handle, std::uint8_t mode, std::optional<platform::Sender<Ready>> ready);
    void after_recording();  // the on-demand close, on a thread of its own
    void schedule_close(std::chrono::nanoseconds after);
    void sleep_for(std::chrono::nanoseconds d);

    AudioDeps deps_;
    std::shared_ptr<Forwarder> levels_;
    std::shared_ptr<Forwarder> samples_;

    mutable std::mutex state_mu_;
    RecordingState state_;
    mutable std::mutex mode_mu_;
    MicrophoneMode mode_ = MicrophoneMode::OnDemand;
    mutable std::mutex recorder_mu_;
    std::optional<Recorder> recorder_;
    mutable std::mutex vad_mu_;
    VadSlot vad_;
    mutable std::mutex channel_mu_;
    std::optional<std::uint16_t> channel_;
    mutable std::mutex stream_open_mu_;
    bool stream_open_ = false;
    std::mutex recording_active_mu_;
    bool recording_active_ = false;
    std::mutex applied_mute_mu_;
    std::optional<AppliedMute> applied_mute_;
    std::mutex device_cache_mu_;
    std::optional<std::pair<std::string, std::string>> device_cache_;

    // The injected recording (the speed test): its sink and the part of a
    // chunk not yet whole.
    std::mutex injected_mu_;
    std::unique_ptr<AudioSink> injected_;
    std::vector<float> injected_pending_;
    std::size_t injected_frame_ = 0;

    std::atomic<std::uint64_t> stream_generation_{0};
    std::atomic<std::uint64_t> cancel_generation_{0};
    std::atomic<bool> recording_flag_{false};
    std::atomic<std::uint64_t> recording_generation_{0};
    std::atomic<bool> last_capture_all_zero_{false};
};

// The start action's "recording-error" kind for a failed start.
std::string recording_error_kind(const AudioError& e);

}  // namespace managers::audio
