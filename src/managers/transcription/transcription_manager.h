#pragma once
// What the application core asks of the transcription manager. The
// transcription manager implements this; until it does, the binary holds a
// stand-in that loads nothing and reports idle.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"

namespace managers::transcription {

struct ComputeDevice {
    std::optional<std::uint64_t> index;  // the engine's registry index
    std::string kind;                    // "cpu", "gpu", ...
    std::string name;
    std::string description;
    std::uint64_t memory_total = 0;  // bytes
    bool operator==(const ComputeDevice&) const = default;
};

struct TranscriptionResult {
    std::string raw_text;
    std::string final_text;
};

class TranscriptionManager {
public:
    virtual ~TranscriptionManager() = default;

    // Loads the model (absent device: the accelerator setting decides) and
    // blocks until it is loaded; the displayable error otherwise.
    virtual std::expected<void, std::string> load_model(const std::string& model_id,
                                                        std::optional<std::uint64_t> device_index) = 0;
    // The batch dictation path over 16 kHz mono samples taken at `reference`.
    virtual std::expected<TranscriptionResult, std::string> transcribe(platform::Clock::steady_time reference,
                                                                       std::vector<float> samples) = 0;
    // Starts the second-opinion hearing of the same take on its own threads.
    virtual void spawn_hearing(platform::Clock::steady_time reference, std::vector<float> samples) = 0;
    virtual void unload_now() = 0;
    virtual void unload_if_immediate(std::string_view reason) = 0;
    // Loads the selected model in the background when none is loaded.
    virtual void initiate_model_load() = 0;
    virtual void log_compute_devices() = 0;
    virtual std::expected<std::vector<ComputeDevice>, std::string> list_compute_devices() = 0;
    // The backend the loaded model is bound to; absent when none is loaded.
    virtual std::optional<std::string> loaded_backend() = 0;
    virtual bool model_is_loaded() = 0;
    // Cancellation: tells the running work of the session slot to stop, and
    // has the engine supervisor drop its live streams.
    virtual void stop_current_session() = 0;
    virtual void drop_live_streams() = 0;
};

}  // namespace managers::transcription
