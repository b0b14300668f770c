// Whisper's batched run. Items are transcribed one by one with the
// decoding run; batched decoding of short items on accelerator backends is
// not built, so every batch takes this route.
#include "batch.h"
#include "debug.h"
#include "run.h"

namespace tvk::whisper {

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples,
                          int32_t n_items, const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n_items < 1)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    const auto& m = static_cast<const WhisperModel&>(*session->model);
    if (m.backend == nullptr || m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_whisper_run_ext ext;
    if (taleverk_status st = effective_ext(params, ext)) return st;
    return run_serial_batch(*session, samples, n_samples, n_items, [&](const float* x, int32_t n) {
        return run(session, x, n, params);
    });
}

}  // namespace tvk::whisper
