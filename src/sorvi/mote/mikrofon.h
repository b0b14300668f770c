#pragma once
// The meeting recorder: the microphone part (a capture delivering into the
// meeting's MicSink and the supervisor "sorvi-mote-mikrofon" that opens a
// failing, vanished or zero-only microphone again with growing delays,
// padding the gap against the system track), and the recorder as a whole
// with its system part (systemlyd.h).
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/base/cancellation.h"
#include "platform/base/clock.h"
#include "sorvi/mote/opptak.h"
#include "sorvi/mote/systemlyd.h"

namespace orvik_recorder::backend {
class CaptureBackend;
}

namespace sorvi::mote::opptak {

// One microphone capture. Its chunks go to on_microphone_samples with the
// sink it was started with.
class MicCapture {
public:
    virtual ~MicCapture() = default;
    virtual std::expected<void, std::string> start(std::shared_ptr<MicSink> sink) = 0;
    // Stops delivering; the sink given back, or the error text when the
    // capture kept it.
    virtual std::expected<std::shared_ptr<MicSink>, std::string> stop() = 0;
    virtual std::expected<void, std::string> close() = 0;
    // False when it records a stand-in for the chosen microphone (the
    // default input while the chosen one is away).
    virtual bool on_chosen() const { return true; }
};

// Called at most once per capture with the failure's kind name.
using MicFailureHandler = std::function<void(std::string kind)>;

// Opens the named microphone (the default input when it does not open, is
// not listed or no name is given): 16 kHz, mono, 480-frame chunks. A monitor
// of an output is never opened: with no microphone the open fails.
class MicOpener {
public:
    virtual ~MicOpener() = default;
    virtual std::expected<std::unique_ptr<MicCapture>, std::string> open(const std::optional<std::string>& name,
                                                                         MicFailureHandler on_failure) = 0;
    // Whether the named microphone is there to be opened.
    virtual bool listed(const std::string& name) {
        (void)name;
        return false;
    }
};
// The capture engine's microphones over a backend.
std::shared_ptr<MicOpener> capture_engine_microphones(std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend);

// Waits after failed reopen attempt n: 0.25, 0.5, 1, 2, 4, then 5 s.
std::chrono::milliseconds reopen_delay(std::uint32_t attempt);

struct RecorderError {
    bool io = false;  // a file or thread could not be made ("lagring"); else the microphone ("mikrofon")
    std::string message;
};

struct RecorderOptions {
    std::shared_ptr<MicOpener> microphones;
    SystemAudioApi system_audio;  // the real module when its members are empty
    std::shared_ptr<platform::Clock> clock;
    // Whether a chunk is muted now (demp::mic_muted_now when empty).
    std::function<bool()> muted;
};

class MeetingRecorder {
public:
    struct Started {
        std::shared_ptr<MeetingRecorder> recorder;
        bool systemlyd = false;
    };
    // Creates "mikrofon.wav", opens and starts the microphone, starts the
    // supervisor and the system part. Clears the mute flag first.
    static std::expected<Started, RecorderError> start(const std::filesystem::path& meeting_dir,
                                                       std::optional<std::string> microphone,
                                                       RecorderOptions options);
    // Ends the recording and finishes both files; the meeting's length in
    // seconds (the longer track). A second stop answers the same.
    double stop();
    ~MeetingRecorder();

    RecorderStats& stats() { return *stats_; }
    std::shared_ptr<RecorderStats> shared_stats() { return stats_; }

    struct Mic;

private:
    MeetingRecorder() = default;
    std::shared_ptr<RecorderStats> stats_;
    std::shared_ptr<Mic> mic_;
    std::thread supervisor_;
    std::unique_ptr<SystemPart> system_;
    std::mutex stop_mu_;
};

}  // namespace sorvi::mote::opptak
