#pragma once
// The few engine calls the Silero backend needs beyond the VAD entry points:
// the process-wide CPU-only initialisation, a model handle with its lock and
// stream flag, and status texts.
#include <taleverk.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace audio_toolkit::vad {

// Installs the engine's log callback and allows only the CPU backend, once
// per process; later calls get the first call's result.
std::expected<void, std::string> init_cpu_backend_once();

class EngineModel {
public:
    explicit EngineModel(taleverk_model* model) : model_(model) {}
    ~EngineModel() { taleverk_model_free(model_); }
    EngineModel(const EngineModel&) = delete;
    EngineModel& operator=(const EngineModel&) = delete;

    taleverk_model* get() const { return model_; }
    // Held around every call on the model; guards the stream flag.
    std::mutex& mutex() { return mutex_; }
    bool stream_active() const { return stream_active_; }

private:
    taleverk_model* model_;
    std::mutex mutex_;
    bool stream_active_ = false;
};
using EngineModelPtr = std::shared_ptr<EngineModel>;

// Loads a model file on the CPU backend, no explicit device.
std::expected<EngineModelPtr, std::string> load_cpu_model(const std::filesystem::path& path);

// Nothing for status 0, else "<operation>: <status text> (status <n>)".
std::optional<std::string> status_error(taleverk_status status, const char* operation);

struct VadSessionFree {
    void operator()(taleverk_vad_session* s) const { taleverk_vad_session_free(s); }
};
using VadSessionPtr = std::unique_ptr<taleverk_vad_session, VadSessionFree>;

}  // namespace audio_toolkit::vad
