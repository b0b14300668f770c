#pragma once
// The dictation road's neighbours beyond the recorder, the transcription
// manager and history (actions/dictation.h): one interface for each, with
// the few calls the road makes of it. The program implements them over its
// subsystems (app/dictation_road.cpp); tests implement them with doubles.
// A neighbour the host leaves empty is absent, and the road does without.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/types.h"
#include "platform/base/clock.h"
#include "recordings/take_spool.h"
#include "settings/app_settings.h"
#include "sorvi/settings/sorvi_settings.h"

namespace actions {

// The settings as they stand at each call.
class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    virtual settings::AppSettings app() = 0;
    virtual sorvi::settings::SorviSettings product() { return app().sorvi; }
};

// The cloud route's answer: not taken (the take is for the local model),
// or a result.
struct CloudAnswer {
    bool taken = false;
    std::expected<managers::transcription::TranscriptionResult, std::string> result =
        std::unexpected(std::string("not taken"));
};

// The cloud dictation («Sky»). Absent: every take goes to the local model.
class CloudRoute {
public:
    virtual ~CloudRoute() = default;
    // Blocking; may never return, and is then abandoned.
    virtual CloudAnswer dictate(std::shared_ptr<const std::vector<float>> samples) = 0;
    virtual void show_card(std::string_view kind) = 0;
    // Once the microphone runs: the take's cloud stream, when takes stream.
    virtual void start_stream() = 0;
};

// The take's file as it was written while recording: claimed after the
// stop, given up when the take is not kept. Absent: the file is written
// after the stop.
class TakeFiles {
public:
    virtual ~TakeFiles() = default;
    virtual std::optional<recordings::SpooledTake> finish() = 0;
    virtual void discard() = 0;
};

// The overlay's process-wide flags (owned by the overlay).
struct OverlayFlags {
    std::atomic<bool> visible{false};
    std::atomic<std::uint64_t> generation{0};
};

// The recording overlay's window.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    virtual void show(std::string_view state) = 0;
    // Unless a newer owner showed it.
    virtual void hide() = 0;
    // "recording-ready", from the main thread.
    virtual void recording_ready() = 0;
    // The overlay's own count of shown states, when it keeps one (none: the
    // road's `OverlayFlags::generation`).
    virtual std::optional<std::uint64_t> generation() { return std::nullopt; }
};

enum class FeedbackSound { Start, Stop, Error };

// What the user is told of a take beyond the pill.
enum class TakeNotice {
    NotPastedCopied,  // the text did not land in the window; it is on the clipboard
    NotPastedLost,    // nor could it be copied
    CouldNotStart,    // the recording could not start
};

// What the user sees and hears beside the overlay.
class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void set_tray_state(int state) = 0;  // 0 idle, 1 recording, 2 transcribing
    // Plays only when feedback sounds are on.
    virtual void play_sound(FeedbackSound sound) = 0;
    // Tells the user, who works in another application, what came of a take
    // (notices/notices.h): never by the main window, which would take the
    // keyboard focus under some window managers.
    virtual void tell(TakeNotice notice) = 0;
};

// The input layer's keys.
class Keys {
public:
    virtual ~Keys() = default;
    virtual std::uint64_t key_event_count() = 0;
    virtual void set_secure_input_dictation(bool active) = 0;
    virtual void update_cancel_binding() = 0;
    // The emoji panel, which can hold the keyboard while the fn-key tap runs.
    virtual bool fn_tap_active() { return false; }
    virtual bool picker_has_keyboard() { return false; }
    virtual void send_escape() {}
};

// The last paste, as the correction watch records it.
struct LastPaste {
    platform::Clock::steady_time at{};
    std::uint64_t key_events = 0;
    std::optional<std::int32_t> frontmost;
    bool ended_with_line_break = false;
};

// The watch that learns from the user's edits of a paste.
class CorrectionWatch {
public:
    virtual ~CorrectionWatch() = default;
    // After each paste attempt: the pasted text (none after a failed paste)
    // and the history entry it was stored as.
    virtual void start(std::optional<std::string> pasted, std::optional<std::int64_t> entry_id) = 0;
    virtual void stop() = 0;
    virtual std::optional<LastPaste> last_paste() = 0;
};

// Polishing and the provider's post-processing.
class Polish {
public:
    virtual ~Polish() = default;
    virtual void prewarm() = 0;
    // Blocking; none when the provider gave no text.
    virtual std::optional<std::string> post_process(const std::string& text) = 0;
};

// The transcription coordinator, as the end of a take's processing concerns it.
class Coordinator {
public:
    virtual ~Coordinator() = default;
    virtual void pipeline_drained() = 0;
};

}  // namespace actions
