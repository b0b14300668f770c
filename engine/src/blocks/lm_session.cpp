/*
 * Manages the cache lifetime of a language-model session and lays out the inputs of its batched
 * graphs. A prefill graph takes its tensors from batched_prefill_inputs, merges token and audio
 * rows with batched_prefill_splice and fills in argmax and graph itself; a step graph starts
 * likewise from batched_step_inputs. Decoding is passed straight on to the tied decoder.
 */
#include "blocks/lm_session.h"

#include "blocks/common.h"
#include "blocks/tied_decoder.h"
#include "handles.h"

namespace tvk {

LmSession::~LmSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batch);
}

void dump_taps(const Taps& taps) {
    if (!debug::dump_enabled()) return;
    for (const auto& [t, stage] : taps) debug::dump_tensor(ggml_get_name(t), t, stage);
}

taleverk_status init_session_cache(taleverk_session** out, causal_lm::KvCache& kv, int kv_type,
                                   ggml_backend_t backend, int n_ctx, const KvShape& shape, const char* label,
                                   const char* oom) {
    if (causal_lm::kv_init(kv, backend, n_ctx, shape.n_head_kv, shape.head_dim, shape.layers, kv_type))
        return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, oom, label, n_ctx, shape.n_head_kv, shape.head_dim, shape.layers);
    // The smart pointer takes the session over and deletes it on return; *out is emptied so that
    // the caller cannot free it again. A kv belonging to that session must not be used after this
    // failure.
    SessionPtr made(*out);
    *out = nullptr;
    return TALEVERK_STATUS_OUT_OF_MEMORY;
}

// Appends without clearing, so a result's index matches its item only if batch_results was empty
// before.
void record_undecoded_batch(taleverk_session& s, const std::vector<taleverk_status>& status) {
    for (taleverk_status st : status) {
        BatchItemResult r;
        r.status = st;
        s.batch_results.push_back(std::move(r));
    }
}

taleverk_status tied_batch_decode(SessionCore& s, const causal_lm::TiedDecoder& d, causal_lm::KvCache& kv, bool flash,
                                  const std::vector<causal_lm::BatchedPrompt>& items, int32_t n_kv, int32_t end,
                                  int32_t budget, BatchDecode& out) {
    return causal_lm::tied_batched_generate(s, d, kv, flash, items, n_kv, end, budget, out.tokens, out.reasons,
                                            out.stats);
}

}  // namespace tvk

namespace causal_lm {

BatchedPrefillIO batched_prefill_inputs(ggml_context* ctx, int64_t hidden, int32_t T, int32_t B,
                                        const char* audio_name, const char* keep_name) {
    // Position t of item b is flat row b * T + t: with T = 100, position 5 of item 2 is row 205.
    const int64_t TB = int64_t(T) * B;
    BatchedPrefillIO r;
    r.input_ids = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "prefill.input_ids");
    r.audio_dense = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, TB), audio_name);
    r.keep_mask = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, TB), keep_name);
    // One rotary position per row of the flattened batch.
    r.positions = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, TB), "prefill.positions");
    r.mask = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill.mask");
    r.kv_idx = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "prefill.kv_idx");
    r.last_idx = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "prefill.last_idx");
    return r;
}

ggml_tensor* batched_prefill_splice(ggml_context* ctx, const BatchedPrefillIO& io, ggml_tensor* emb) {
    // The one-wide mask broadcasts over hidden. At an audio position 0.7 * 0 + 0.3 gives the audio
    // value; elsewhere 0.7 * 1 + 0 keeps the token.
    return ggml_add(ctx, ggml_mul(ctx, emb, io.keep_mask), io.audio_dense);
}

tvk::EncDecStepIO batched_step_inputs(ggml_context* ctx, int32_t n_kv, int32_t B, const char* positions_name) {
    tvk::EncDecStepIO io;
    io.in_tokens = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.input_ids");
    io.in_positions = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), positions_name);
    io.in_kv_index = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    // One mask row per item, where the prefill shares a single [T, T] mask across the batch.
    io.in_mask = tvk::input_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.mask");
    return io;
}

}  // namespace causal_lm
