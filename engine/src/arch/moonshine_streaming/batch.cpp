// The batched streaming Moonshine run: items encoded and adapted one by one,
// then decoded together by the shared batched decoder; serial on the CPU.
#include <ggml-backend.h>

#include <algorithm>

#include "batch.h"
#include "debug.h"
#include "log.h"
#include "moonshine_streaming.h"

namespace tvk::moonshine_streaming {

// Runs several utterances in one call, encoding each alone and decoding all of them together.
// Invalid arguments are refused first, and a single item, a backend that is not an accelerator or
// active dumps send the whole batch through run() one item at a time. Otherwise each usable item
// passes through encode_window and run_adapter, leaving its adapted rows in its own BatchItem
// slot. decode_batch then takes all slots at once with the session's kv cache, and
// append_batch_results turns tokens and stop codes into results.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const auto& m = *static_cast<const MoonshineStreamingModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (!moonshine::accelerator_kind(m.selection.primary_kind) || n == 1 || debug::dump_enabled())
        return run_serial_batch(s, samples, n_samples, n,
                                [&](const float* x, int32_t count) { return run(session, x, count, params); });
    debug::init_dump_dir();
    const HParams& h = m.hparams;
    const int32_t N = h.frame_len;
    std::vector<moonshine::BatchItem> items(static_cast<size_t>(n));
    int32_t t_max = 0, encoded = 0;
    const int64_t t0 = ggml_time_us();
    for (int32_t i = 0; i < n; ++i) {
        // Checked before each encode, so an abort waits for at most one item here; it leaves
        // before any result is appended.
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        // The slot stays in items with encoded unset, so index i keeps matching the caller's
        // input.
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        moonshine::BatchItem& it = items[static_cast<size_t>(i)];
        // Rounds up to whole frames in 64 bits, as the sum could pass the int32 range: with N =
        // 80, 16001 samples become 16080.
        const int64_t padded = (int64_t{n_samples[i]} + N - 1) / N * N;
        if (h.encoder_frames(padded) > h.max_position_embeddings) {  // past the position table
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        // A copy is needed because the zero padding extends past the end of the caller's buffer.
        std::vector<float> audio(samples[i], samples[i] + n_samples[i]);
        audio.resize(static_cast<size_t>(padded), 0.0f);
        std::vector<float> rows;
        int32_t T = 0;
        // A failed encode drops this item alone; the rest of the batch goes on.
        if (encode_window(s, m, audio.data(), static_cast<int32_t>(padded), rows, T) != TALEVERK_STATUS_OK || T < 1)
            continue;
        // Positions start at frame 0 for each item, since the utterances are independent.
        if (run_adapter(s, m, rows, T, 0, it.rows) != TALEVERK_STATUS_OK) continue;
        it.encoded = true;
        it.t_enc = T;
        t_max = std::max(t_max, T);
        ++encoded;
    }
    const int64_t enc_us = ggml_time_us() - t0;
    if (encoded == 0) {
        moonshine::append_batch_results(s, m.vocab, items, {}, {}, 0, 0);
        return TALEVERK_STATUS_OK;
    }
    const int32_t C = std::min(h.max_position_embeddings, 2048);
    // Halved until it fits the cap: C = 50 gives 32. C is at least 1 after validation, so the
    // window never reaches 0.
    int32_t window = 64;
    while (window > C) window /= 2;
    const int64_t decode_start = ggml_time_us();
    moonshine::BatchDecode how{.kv_ctx = C,
                               .kv_width = window,
                               .budget = C,
                               .start_token = h.decoder_start_token_id,
                               .end_token = h.eos_token_id,
                               .kv_type = s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                               .prefix = "moonshine_streaming run_batch"};
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> stops;
    if (auto st = moonshine::decode_batch(s, m.selection, s.kv, decoder_of(m), items, how, outputs, stops)) return st;
    const int64_t decode_us = ggml_time_us() - decode_start;
    int32_t cut = 0;
    for (int32_t i = 0; i < n; ++i) {
        // stops may be shorter than the batch; an item without an entry counts as 0.
        const uint8_t stop = i < static_cast<int32_t>(stops.size()) ? stops[static_cast<size_t>(i)] : 0;
        // Only stop code 1 enters the warning's count, while any nonzero code marks the session's
        // output as truncated.
        cut += items[static_cast<size_t>(i)].encoded && stop == 1;
        if (stop != 0) s.output_truncated = 1;
    }
    if (cut > 0)
        log(TALEVERK_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
            "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
            "taleverk_capabilities.max_audio_ms.",
            cut, n, C);
    // Splits both times evenly over the encoded items: 900 ms for 3 items is reported as 300 ms
    // each.
    const int64_t share = std::max(encoded, 1);
    moonshine::append_batch_results(s, m.vocab, items, outputs, stops, enc_us / share, decode_us / share);
    if (env_flag("TALEVERK_PERF_DEBUG"))
        log(TALEVERK_LOG_DEBUG,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial x%d)  "
            "decode=%.1fms (batched)",
            n, t_max, window, C, enc_us / 1000.0, n, decode_us / 1000.0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine_streaming
