/*
 * Loads the common parts of encoder models and prepares their sessions for computing. On the
 * loading side, metadata keys become a checked mel configuration, the configuration and its stored
 * tables become a front end, and the weights are bound, placed and filled. On the session side,
 * helpers poll for an abort, renew the compute context and allocate a graph on the scheduler.
 * Failures come back as a status, and each sequence stops at the first one.
 */
#include "arch/encoder_family.h"

#include <algorithm>

#include "graph_memory.h"
#include "log.h"
#include "weights.h"

namespace tvk {

// The order matters: the weight buffer was allocated through a backend, so it has to be released
// before free_all takes the backends down.
EncoderModel::~EncoderModel() {
    weight_ctx.reset();
    weight_buffer.reset();
    selection.free_all();
    backend = nullptr;
}

taleverk_status read_mel_keys(const gguf_context* g, const char* label, bool with_global_max, MelKeys& k) {
    // Defaults go in before the reads, so a file without the optional padding or mel-norm keys
    // keeps these values.
    k.pad_mode = "reflect";
    k.mel_norm = "slaney";
    k.center = true;
    if (taleverk_status st = read_keys<MelKeys>(g, k, label, {
            {"stt.frontend.type", &MelKeys::type},
            {"stt.frontend.num_mels", &MelKeys::num_mels},
            {"stt.frontend.sample_rate", &MelKeys::sample_rate},
            {"stt.frontend.n_fft", &MelKeys::n_fft},
            {"stt.frontend.win_length", &MelKeys::win_length},
            {"stt.frontend.hop_length", &MelKeys::hop_length},
            {"stt.frontend.window", &MelKeys::window},
            {"stt.frontend.normalize", &MelKeys::normalize},
        }))
        return st;
    // When the caller does not ask for the global maximum, the field keeps whatever value it had
    // on entry.
    if (with_global_max)
        if (taleverk_status st = gguf_get_required_f32(g, "stt.frontend.global_log_mel_max", label, k.global_log_mel_max))
            return st;
    if (taleverk_status st = read_keys<MelKeys>(g, k, label, {
            {"stt.frontend.dither", &MelKeys::dither},
            {"stt.frontend.pre_emphasis", &MelKeys::pre_emphasis},
            {"stt.frontend.f_min", &MelKeys::f_min},
            {"stt.frontend.f_max", &MelKeys::f_max},
            {"stt.frontend.pad_mode", OptionalString<MelKeys>{&MelKeys::pad_mode}},
            {"stt.frontend.mel_norm", OptionalString<MelKeys>{&MelKeys::mel_norm}},
            {"stt.frontend.center", &MelKeys::center},
        }))
        return st;
    // The front end frames with these and divides by them: a run would refuse every input.
    return check_mel_sizes(label, k.num_mels, k.sample_rate, k.n_fft, k.win_length, k.hop_length);
}

taleverk_status load_mel_frontend(const MelKeys& k, const ModelLoadContext& ctx, const char* label,
                                  std::optional<MelFrontend>& out) {
    MelFrontendConfig cfg;
    cfg.sample_rate = k.sample_rate;
    cfg.num_mels = k.num_mels;
    cfg.n_fft = k.n_fft;
    cfg.win_length = k.win_length;
    cfg.hop_length = k.hop_length;
    cfg.pre_emphasis = k.pre_emphasis;
    cfg.f_min = k.f_min;
    cfg.f_max = k.f_max;
    cfg.pad_mode = k.pad_mode;
    cfg.window = k.window;
    cfg.normalize = k.normalize;
    cfg.global_log_mel_max = k.global_log_mel_max;
    const gguf_context* g = ctx.gguf.get();
    // One weight per mel band and spectrum bin: 80 bands with n_fft = 400 give 80 * 201 = 16080
    // values. Negative sizes are raised to zero before the cast, since size_t would turn -1 into a
    // huge count.
    const size_t bins = size_t(std::max(k.num_mels, 0)) * size_t(std::max(k.n_fft / 2 + 1, 0));
    // A result of 1 means the tensor is absent, which is accepted here, so both tables are
    // optional. Anything higher fails the load and leaves out unchanged.
    if (read_tensor_f32(g, ctx, "frontend.mel_filterbank", bins, label, cfg.mel_filterbank) > 1 ||
        read_tensor_f32(g, ctx, "frontend.window", size_t(std::max(k.win_length, 0)), label, cfg.window_values) > 1)
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    out.emplace(std::move(cfg));
    return TALEVERK_STATUS_OK;
}

taleverk_status read_encoder_model_kvs(EncoderModel& m, const gguf_context* g) {
    if (taleverk_status st = read_capability_kvs(g, m.capabilities)) return st;
    if (taleverk_status st = read_language_kvs(g, m)) return st;
    return m.vocab.load(g);
}

// Takes the metadata context out of ctx, so ctx.meta is empty afterwards and a second call with
// the same ctx fails. bind runs before placement, so a model with unsuitable tensors is refused
// before its weights are placed; the data is loaded last because it needs the placed storage.
taleverk_status load_encoder_weights(EncoderModel& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                     const char* arch, const std::function<taleverk_status(ggml_context*)>& bind) {
    m.weight_ctx = std::move(ctx.meta);
    if (!m.weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = bind(m.weight_ctx.get())) return st;
    if (taleverk_status st = place_model_weights(m, m.selection, m.weight_ctx.get(), m.weight_buffer, params, arch, arch))
        return st;
    return load_tensor_data(ctx, ctx.gguf.get(), m.weight_ctx.get(), arch);
}

// The sizes in cfg must be set beforehand, because the expected table lengths are derived from
// them. Unlike load_mel_frontend, the caller chooses through required whether an absent table is
// an error.
taleverk_status read_frontend_tables(const gguf_context* g, const ModelLoadContext& ctx, const char* label,
                                     bool required, MelFrontendConfig& cfg) {
    const std::pair<const char*, std::pair<std::vector<float>*, size_t>> tables[] = {
        {"frontend.mel_filterbank", {&cfg.mel_filterbank, size_t(cfg.num_mels) * size_t(cfg.n_fft / 2 + 1)}},
        {"frontend.window", {&cfg.window_values, size_t(cfg.win_length)}},
    };
    for (const auto& [name, dest] : tables) {
        const int got = read_tensor_f32(g, ctx, name, dest.second, label, *dest.first);
        if (got == 1 && required) return load_error("%s: missing tensor \"%s\"", label, name);
        if (got != 0 && got != 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    return TALEVERK_STATUS_OK;
}

int64_t micros_since(SteadyTime t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The flag is only ever set here, not cleared, so it still records the abort after the callback
// stops asking for one.
bool abort_requested_now(SessionCore& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

taleverk_status fresh_compute_context(SessionCore& s, size_t bytes, const ComputeMessages& msg) {
    // The old context is freed before the new one is requested, so the two never take up memory
    // together; tensors made in the old one are invalid from here on.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(bytes));
    if (s.compute_ctx) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "%s", msg.context_oom);
    return TALEVERK_STATUS_OUT_OF_MEMORY;
}

taleverk_status ensure_scheduler(SessionCore& s, const BackendSelection& sel, int max_nodes, const char* failed) {
    return reserve_scheduler(s, sel.backends, max_nodes, failed);
}

taleverk_status allocate_on_scheduler(SessionCore& s, const BackendSelection& sel, ggml_cgraph* graph,
                                      const ComputeMessages& msg) {
    const taleverk_status st = GraphScheduler(s, sel.backends).allocate(graph, msg.sched_failed);
    // The second message is for a graph that did not fit on an existing scheduler. Without a
    // scheduler it is held back, as sched_failed has already been handed to allocate for that
    // case.
    if (st == TALEVERK_STATUS_OUT_OF_MEMORY && s.sched) log(TALEVERK_LOG_ERROR, "%s", msg.alloc_oom);
    return st;
}

}  // namespace tvk
