// The batched Moonshine run: items encoded one by one (their lengths
// differ), then decoded together by the shared batched decoder; serial on
// the CPU, for one item and while tensors are dumped.
#include <ggml-backend.h>

#include <algorithm>

#include "batch.h"
#include "debug.h"
#include "log.h"
#include "moonshine.h"

namespace tvk::moonshine {

// Runs each item through the encoder in turn, collecting its frames and frame count in a
// BatchItem, then makes one decode_batch call for the whole set. An item with null samples, no
// samples or a failed encode stays in the list with encoded unset, so results keep the input order
// and one bad item does not fail the others. Decoding fills outputs and stops by item index, and
// append_batch_results turns them into session results. An abort or a decode error returns before
// that step, so this function then appends nothing.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineSession*>(session);
    const auto& m = *static_cast<const MoonshineModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (!accelerator_kind(m.selection.primary_kind) || n == 1 || debug::dump_enabled())
        return run_serial_batch(s, samples, n_samples, n,
                                [&](const float* x, int32_t count) { return run(session, x, count, params); });
    const HParams& h = m.hparams;
    std::vector<BatchItem> items(static_cast<size_t>(n));
    int32_t t_max = 0, encoded = 0;
    int64_t enc_us = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        BatchItem& it = items[static_cast<size_t>(i)];
        int32_t T = 0;
        if (encode(s, m, samples[i], n_samples[i], it.rows, T, "moonshine encode", &enc_us) != TALEVERK_STATUS_OK ||
            T < 1)
            continue;
        it.encoded = true;
        it.t_enc = T;
        t_max = std::max(t_max, T);
        ++encoded;
    }
    // Decoding needs at least one frame, so it is skipped here. The empty outputs give each item
    // its own status, while the call itself still returns OK.
    if (encoded == 0) {
        append_batch_results(s, m.vocab, items, {}, {}, 0, 0);
        return TALEVERK_STATUS_OK;
    }
    // The cache length is the first power of two from 64 up that holds P rows. With P = 194 it
    // goes 64, 128, 256, while the decode budget stays at 194.
    const int32_t P = h.max_position_embeddings;
    int32_t n_kv = 64;
    while (n_kv < P) n_kv *= 2;
    const int64_t decode_start = ggml_time_us();
    const BatchDecode how{.kv_ctx = n_kv,
                          .kv_width = n_kv,
                          .budget = P,
                          .start_token = h.decoder_start_token_id,
                          .end_token = h.eos_token_id,
                          .kv_type = s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                          .prefix = "moonshine run_batch"};
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> stops;
    if (auto st = decode_batch(s, m.selection, s.kv, decoder_of(m), items, how, outputs, stops)) return st;
    const int64_t decode_us = ggml_time_us() - decode_start;
    int32_t cut = 0;
    // Any nonzero stop counts as cut, be it the cap or repetition. Items that never encoded are
    // left out.
    for (size_t i = 0; i < items.size(); ++i) cut += items[i].encoded && i < stops.size() && stops[i] != 0;
    if (cut > 0) {
        s.output_truncated = 1;
        log(TALEVERK_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
            "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for short "
            "utterances. See taleverk_capabilities.max_audio_ms.",
            cut, n, P);
    }
    // The measured times cover the whole batch, so each encoded item is given an equal part: 900
    // us over 3 encoded items is 300 us each.
    const int64_t share = std::max(encoded, 1);
    append_batch_results(s, m.vocab, items, outputs, stops, enc_us / share, decode_us / share);
    if (env_flag("TALEVERK_PERF_DEBUG"))
        log(TALEVERK_LOG_DEBUG,
            "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)", n,
            t_max, n_kv, enc_us / 1000.0, n, decode_us / 1000.0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine
