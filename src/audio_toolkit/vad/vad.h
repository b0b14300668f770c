#pragma once
// Voice-activity detection over 16 kHz mono audio: one detector interface,
// its two backends (the engine's Silero model, a lightweight frame scorer)
// and the smoothed wrapper with onset, hangover and a ring of recent frames.
//
// A detector is an owned object, moved from one owner to the next and used by
// one thread at a time. Errors are values carrying their display text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.h"

namespace audio_toolkit::vad {

using settings::VadBackend;

inline constexpr std::uint32_t kSampleRate = 16000;

// The answer for one pushed frame. A speech answer views the frame itself,
// or several frames joined; the view lives until the next call on the same
// detector.
struct VadFrame {
    enum class Kind : std::uint8_t { Noise, Speech };
    Kind kind = Kind::Noise;
    std::span<const float> samples;

    static VadFrame speech(std::span<const float> s) { return {Kind::Speech, s}; }
    static VadFrame noise() { return {}; }
    bool is_speech() const { return kind == Kind::Speech; }
};

// A snapshot for logging.
struct VadDebugState {
    std::size_t withheld_frames = 0;
    std::size_t withheld_voiced = 0;
    std::size_t onset_counter = 0;
    std::size_t hangover_counter = 0;
    bool in_speech = false;
    bool operator==(const VadDebugState&) const = default;
};

class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;

    // `frame` must hold exactly frame_size() samples.
    virtual std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) = 0;
    // Samples per frame; never 0 for a working detector.
    virtual std::size_t frame_size() const = 0;
    // By default: push_frame, true for speech.
    virtual std::expected<bool, std::string> is_voice(std::span<const float> frame);
    virtual void set_hangover_frames(std::size_t n) {}
    virtual std::optional<VadDebugState> debug_state() const { return std::nullopt; }
    // Forgets all history.
    virtual void reset() = 0;
    // One speech score per whole frame of `samples` (a whole number of
    // frames). Only the backends have it; the smoothed wrapper refuses.
    virtual std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples);
};

using DetectorPtr = std::unique_ptr<VoiceActivityDetector>;
using DetectorResult = std::expected<DetectorPtr, std::string>;
// Makes a new detector each time it is called (the chunkers' factory).
using DetectorFactory = std::function<DetectorResult()>;

// Stops the program: a detector with frame size 0 is a programming error.
[[noreturn]] void frame_size_is_zero();

// The smallest whole number of frames covering `ms` milliseconds at 16 kHz.
// A frame size of 0 stops the program.
std::size_t frames_for_ms(std::uint64_t ms, std::size_t frame_size);

// Finds a file shipped beside the program by its resource name (such as
// "resources/models/silero-vad-v6.2-F32.gguf"): the application's resource
// folder in the running program, a set-up folder in tests.
using ResourceLookup = std::function<std::expected<std::filesystem::path, std::string>(std::string_view name)>;
// Resolves every name inside `dir`.
ResourceLookup resource_dir_lookup(std::filesystem::path dir);

inline constexpr std::string_view kSileroModelResource = "resources/models/silero-vad-v6.2-F32.gguf";

}  // namespace audio_toolkit::vad
