/*
 * Scores 16 kHz audio with the Silero model on the engine's CPU backend, and chooses between that
 * detector and the lightweight one. load_file turns a model file into a detector whose frame size
 * is the window the model reports. push_frame goes through frame_probabilities, so both feed the
 * same session stream, and reset clears that stream. Scoring and reset hold the model's compute
 * lock while they use the session. Failures to load or score come back as text.
 */
#include "audio_toolkit/vad/silero.h"

#include <fmt/format.h>

#include <optional>

#include "audio_toolkit/vad/lightweight.h"
#include "engine_supervisor/worker.h"
#include "taleverk/binding.h"

namespace audio_toolkit::vad {

struct SileroVad::Engine {
    struct SessionFree {
        void operator()(taleverk_vad_session* s) const { taleverk_vad_session_free(s); }
    };
    taleverk::Model model;  // declared first: the session is freed before the model is released
    std::unique_ptr<taleverk_vad_session, SessionFree> session;
};

namespace {

// Puts the same prefix before each load_file failure, giving chains such as "Failed to create
// SileroVad: Failed to load VAD model: ..."; load hands that text on unchanged.
template <class T>
std::unexpected<std::string> created_failed(T&& inner) {
    return std::unexpected(fmt::format("Failed to create SileroVad: {}", std::forward<T>(inner)));
}

// Nothing for status 0, else the engine layer's error text.
std::optional<std::string> status_error(taleverk_status status, std::string_view operation) {
    if (status == TALEVERK_STATUS_OK) return std::nullopt;
    return taleverk::Error::from_status(status, operation).to_string();
}

}  // namespace

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::load_file(const std::filesystem::path& path) {
    // The backend has to be up before the model load below, which asks for the CPU explicitly.
    if (auto init = engine_supervisor::worker::init_engine_cpu_backend_once(); !init)
        return created_failed(fmt::format("Failed to initialize taleverk CPU backend: {}", init.error()));
    taleverk::LoadOptions options;
    options.backend = taleverk::BackendRequest::Cpu;
    auto model = taleverk::Model::load(path.string(), options);
    if (!model) return created_failed(fmt::format("Failed to load VAD model: {}", model.error().to_string()));

    taleverk_vad_info info;
    taleverk_vad_info_init(&info);
    // This query is also the test for the kind of model: when it fails, the file is reported as
    // one without VAD support.
    if (auto e = status_error(taleverk_vad_get_info(model->handle(), &info), "vad info"))
        return created_failed(fmt::format("Model does not support VAD: {}", *e));
    // The window becomes frame_size_, by which frame_probabilities divides, so zero or less is
    // refused here. The rate must equal kSampleRate because nothing in this class resamples.
    if (info.sample_rate != static_cast<int32_t>(kSampleRate) || info.window_samples <= 0)
        return created_failed(
            fmt::format("unsupported VAD model: {} Hz, {} samples per frame", info.sample_rate, info.window_samples));

    taleverk_vad_session_params params;
    taleverk_vad_session_params_init(&params);
    params.n_threads = 1;
    taleverk_vad_session* raw = nullptr;
    if (auto e = status_error(taleverk_vad_session_init(model->handle(), &params, &raw), "vad session init"))
        return created_failed(fmt::format("Failed to create VAD session: {}", *e));
    // Until this line nothing owns the raw session, so an early return added after its creation
    // would leak it. From here the Engine owns both the model and the session.
    auto engine = std::unique_ptr<Engine>(new Engine{std::move(*model), decltype(Engine::session)(raw)});
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(engine), static_cast<std::size_t>(info.window_samples)));
}

// The builtin choice returns before the lookup, so it works without a model file or a resource
// folder.
DetectorResult SileroVad::load(const ResourceLookup& resources, VadBackend backend) {
    if (backend == VadBackend::Builtin) return std::make_unique<LightweightVad>();
    auto path = resources(kSileroModelResource);
    if (!path) return std::unexpected(fmt::format("Failed to resolve VAD path: {}", path.error()));
    auto vad = load_file(*path);
    if (!vad) return std::unexpected(std::move(vad.error()));
    return DetectorPtr(std::move(*vad));
}

SileroVad::SileroVad(std::unique_ptr<Engine> engine, std::size_t frame_size)
    : engine_(std::move(engine)), frame_size_(frame_size) {}

SileroVad::~SileroVad() {
    // The session goes before the model it runs on.
    if (engine_) engine_->session.reset();
}

// Feeds all the samples in one call and returns one score per frame. The session keeps its stream
// between calls, so scores can depend on audio fed earlier; call reset before unrelated audio.
std::expected<std::vector<float>, std::string> SileroVad::frame_probabilities(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n % frame_size_ != 0)
        return std::unexpected(fmt::format("expected whole {}-sample frames, got {} samples", frame_size_, n));
    // The engine takes its own length type, so a count that does not pass this check is refused
    // before the feed.
    auto length = taleverk::checked_length(n);
    if (!length) return std::unexpected(length.error().message);
    const std::size_t frames = n / frame_size_;
    std::vector<float> probs;
    {
        // Held from the stream check through feed, result and copy, so that other holders of this
        // lock cannot come between the steps.
        const taleverk::Model::ComputeLock lock = engine_->model.lock();
        if (lock.stream_active())
            return std::unexpected(
                std::string("a stream is active on this model; finish or drop it before vad stream_feed()"));
        taleverk_vad_session* s = engine_->session.get();
        if (auto e = status_error(taleverk_vad_stream_feed(s, samples.data(), *length), "vad stream feed"))
            return std::unexpected(std::move(*e));
        taleverk_vad_result result;
        taleverk_vad_result_init(&result);
        if (auto e = status_error(taleverk_vad_get_result(s, &result), "vad result"))
            return std::unexpected(std::move(*e));
        const float* p = taleverk_vad_probs(s);
        // Copied while the lock is held, so the returned vector does not depend on the session's
        // buffer. Without scores the vector stays empty and the count check below decides.
        if (p != nullptr && result.n_probs > 0) probs.assign(p, p + result.n_probs);
    }
    // With a window of 512, 1536 samples must give exactly 3 scores; any other count would put
    // scores against the wrong frames.
    if (probs.size() != frames)
        return std::unexpected(fmt::format("Silero VAD returned {} probabilities for {} frames", probs.size(), frames));
    return probs;
}

std::expected<VadFrame, std::string> SileroVad::push_frame(std::span<const float> frame) {
    if (frame.size() != frame_size_)
        return std::unexpected(fmt::format("expected {} samples, got {}", frame_size_, frame.size()));
    auto p = frame_probabilities(frame);
    if (!p) return std::unexpected(std::move(p.error()));
    // One frame in means exactly one score out, which the count check in frame_probabilities has
    // ensured, so front() exists. The speech answer views the caller's own samples and copies
    // nothing.
    return p->front() > threshold_ ? VadFrame::speech(frame) : VadFrame::noise();
}

void SileroVad::reset() {
    const taleverk::Model::ComputeLock lock = engine_->model.lock();
    taleverk_vad_stream_reset(engine_->session.get());
}

// Nothing is loaded here. The closure keeps the lookup, so a missing model appears as the error of
// the call that needs it, and each Silero detector made loads the file again.
DetectorFactory detector_factory(ResourceLookup resources, VadBackend backend) {
    return [resources = std::move(resources), backend] { return SileroVad::load(resources, backend); };
}

}  // namespace audio_toolkit::vad
