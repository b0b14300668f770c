#include "arch/encoder_family.h"

#include "log.h"

namespace tvk {

EncoderModel::~EncoderModel() {
    weight_ctx.reset();
    weight_buffer.reset();
    selection.free_all();
    backend = nullptr;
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
