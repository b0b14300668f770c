/*
 * Wraps the engine's C calls so that failures come back as text and a loaded model has an owner.
 * Initialisation runs once and its outcome is stored for later callers, while each load makes a
 * separate handle. Engine messages are passed on to the platform log.
 */
#include "audio_toolkit/vad/engine_model.h"

#include <fmt/format.h>

#include "platform/base/log.h"

namespace audio_toolkit::vad {
namespace {

constexpr std::string_view kEngineTarget = "taleverk";

// A null message is logged as empty text, and trailing newlines are removed. Levels other than
// error, warn and info are logged as debug.
void forward_log(int32_t level, const char* message, void*) {
    using platform::log::Level;
    std::string_view text = message != nullptr ? message : "";
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const Level l = level == TALEVERK_LOG_ERROR  ? Level::error
                    : level == TALEVERK_LOG_WARN ? Level::warn
                    : level == TALEVERK_LOG_INFO ? Level::info
                                                 : Level::debug;
    platform::log::write(l, kEngineTarget, text);
}

}  // namespace

std::optional<std::string> status_error(taleverk_status status, const char* operation) {
    if (status == TALEVERK_STATUS_OK) return std::nullopt;
    return fmt::format("{}: {} (status {})", operation, taleverk_status_string(status), status);
}

std::expected<void, std::string> init_cpu_backend_once() {
    // A function-local static is initialised by one thread while others wait, so concurrent first
    // calls cannot initialise the engine twice. A failure is kept too and is not retried.
    static const std::optional<std::string> failure = [] {
        // Set before the backends start, so that messages from their initialisation already reach
        // the log.
        taleverk_log_set(&forward_log, nullptr);
        taleverk_backend_init_params p;
        taleverk_backend_init_params_init(&p);
        p.allowed_backends = TALEVERK_ALLOW_CPU;
        return status_error(taleverk_init_backends_ex(&p), "init_backends_with");
    }();
    if (failure) return std::unexpected(*failure);
    return {};
}

std::expected<EngineModelPtr, std::string> load_cpu_model(const std::filesystem::path& path) {
    taleverk_model_load_params p;
    taleverk_model_load_params_init(&p);
    p.backend = TALEVERK_BACKEND_CPU;
    p.device = nullptr;
    taleverk_model* raw = nullptr;
    if (auto e = status_error(taleverk_model_load_file(path.c_str(), &p, &raw), "model load")) {
        // No EngineModel exists yet on this path, so a handle left by a failed load must be freed
        // by hand.
        if (raw != nullptr) taleverk_model_free(raw);
        return std::unexpected(std::move(*e));
    }
    // From here the EngineModel owns the handle and frees it when the last shared pointer goes.
    return std::make_shared<EngineModel>(raw);
}

}  // namespace audio_toolkit::vad
