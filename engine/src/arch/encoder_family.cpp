#include "arch/encoder_family.h"

#include "log.h"
#include "weights.h"

namespace tvk {

EncoderModel::~EncoderModel() {
    weight_ctx.reset();
    weight_buffer.reset();
    selection.free_all();
    backend = nullptr;
}

taleverk_status read_encoder_model_kvs(EncoderModel& m, const gguf_context* g) {
    if (taleverk_status st = read_capability_kvs(g, m.capabilities)) return st;
    if (taleverk_status st = read_language_kvs(g, m)) return st;
    return m.vocab.load(g);
}

taleverk_status load_encoder_weights(EncoderModel& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                     const char* arch, const std::function<taleverk_status(ggml_context*)>& bind) {
    m.weight_ctx = std::move(ctx.meta);
    if (!m.weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = bind(m.weight_ctx.get())) return st;
    if (taleverk_status st = place_model_weights(m, m.selection, m.weight_ctx.get(), m.weight_buffer, params, arch, arch))
        return st;
    return load_tensor_data(ctx, ctx.gguf.get(), m.weight_ctx.get(), arch);
}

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

bool abort_requested_now(SessionCore& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

taleverk_status fresh_compute_context(SessionCore& s, size_t bytes, const ComputeMessages& msg) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    if (s.compute_ctx) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "%s", msg.context_oom);
    return TALEVERK_STATUS_OUT_OF_MEMORY;
}

taleverk_status allocate_on_scheduler(SessionCore& s, const BackendSelection& sel, ggml_cgraph* graph,
                                      const ComputeMessages& msg) {
    if (!s.sched) {
        std::vector<ggml_backend_t> backends = sel.backends;
        s.sched.reset(ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false,
                                             true));
        if (!s.sched) {
            log(TALEVERK_LOG_ERROR, "%s", msg.sched_failed);
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
    }
    ggml_backend_sched_reset(s.sched.get());
    if (ggml_backend_sched_alloc_graph(s.sched.get(), graph)) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "%s", msg.alloc_oom);
    return TALEVERK_STATUS_OUT_OF_MEMORY;
}

}  // namespace tvk
