#pragma once
// The session of a language-model decoder family: its two key/value caches
// (one utterance's, and a batch's with a sequence per item), the set-up of
// a new session with its first cache, the cache precision, the dump of a
// graph's taps, the seven inputs of the padded batched prefill, and the
// bookkeeping of a batched run around the shared greedy decoder.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "arch/encoder_family.h"
#include "batch.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "log.h"
#include "session.h"

namespace causal_lm {
struct TiedDecoder;
}

namespace tvk {

struct LmSession : taleverk_session {
    using taleverk_session::taleverk_session;
    ~LmSession() override;

    causal_lm::KvCache kv;        // one utterance's
    causal_lm::KvCache kv_batch;  // a batch's, one sequence per item
    int32_t kv_batch_items = 0, kv_batch_capacity = 0;
};

// The cache precision the session asks for: 0 single (precision 1), else 1 half.
inline int kv_type_of(const taleverk_session& s) { return s.precision == 1 ? 0 : 1; }

using Taps = std::vector<std::pair<ggml_tensor*, const char*>>;  // tensor, stage
// Each tap under its tensor's name, when dumps are asked for.
void dump_taps(const Taps& taps);

struct KvShape {
    int n_head_kv = 0, head_dim = 0, layers = 0;
};

// What a failed first cache logs: the label, then n_ctx and the shape.
inline constexpr const char* kInitCacheOom =
    "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
    "\xE2\x80\x94 out of memory.";

// A new session of type S for a model whose table is ops (1 for any other
// model): the threads and precision of params, its n_ctx (0 when params
// are too short to hold one), and the flash-attention choice of the two
// flags after the environment's overrides.
template <class S>
taleverk_status init_lm_session(taleverk_model* model, const taleverk_arch_ops& ops,
                                const taleverk_session_params* params, taleverk_session** out, bool S::*enc_flash,
                                bool S::*dec_flash) {
    if (taleverk_status st = init_encoder_session<S>(model, ops, params, out)) return st;
    auto* s = static_cast<S*>(*out);
    s->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    apply_flash_attn_env(s->*enc_flash, s->*dec_flash);
    return TALEVERK_STATUS_OK;
}

// The first cache of a new session, n_ctx positions. When it cannot be had
// the session in *out is freed, *out emptied and 7 answered after logging
// oom with label, n_ctx and the shape.
taleverk_status init_session_cache(taleverk_session** out, causal_lm::KvCache& kv, int kv_type,
                                   ggml_backend_t backend, int n_ctx, const KvShape& shape, const char* label,
                                   const char* oom = kInitCacheOom);

// What a failed batch cache logs: the label, then n_ctx and the batch size.
inline constexpr const char* kBatchCacheOom =
    "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of memory. Lower "
    "taleverk_session_params.n_ctx or the batch size.";

// The batch cache of B sequences of capacity positions, reused when it was
// made for both, its size kept in items and kept_capacity. When it cannot
// be had its size is forgotten and 7 answered after logging fmt with args.
template <class... A>
taleverk_status reserve_batch_cache(causal_lm::KvCache& kv, int32_t& items, int32_t& kept_capacity, int kv_type,
                                    ggml_backend_t backend, const KvShape& shape, int32_t capacity, int32_t B,
                                    const char* fmt, A... args) {
    if (!causal_lm::kv_batched_reuse_or_init(kv, backend, capacity, shape.n_head_kv, shape.head_dim, shape.layers, B,
                                             kv_type)) {
        items = kept_capacity = 0;
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, fmt, args...);
    }
    items = B;
    kept_capacity = capacity;
    return TALEVERK_STATUS_OK;
}

using RunFn = taleverk_status (*)(taleverk_session*, const float*, int32_t, const taleverk_run_params*);
// A batch as one run of the family's Run per item (run_serial_batch).
template <RunFn Run>
taleverk_status run_each_item(taleverk_session* s, const float* const* samples, const int32_t* counts, int32_t n,
                              const taleverk_run_params* p) {
    return run_serial_batch(*s, samples, counts, n, [&](const float* x, int32_t count) { return Run(s, x, count, p); });
}

// One result of its status for each item of a batch none of whose items
// reached the decoder.
void record_undecoded_batch(taleverk_session& s, const std::vector<taleverk_status>& status);

// The live flag and status of each item (members live and status); true,
// with the items recorded as undecoded, when none is live.
template <class Item>
bool none_live(taleverk_session& s, const std::vector<Item>& items, std::vector<uint8_t>& live,
               std::vector<taleverk_status>& status) {
    int32_t n_live = 0;
    for (const Item& it : items) {
        live.push_back(it.live ? 1 : 0);
        status.push_back(it.status);
        n_live += it.live ? 1 : 0;
    }
    if (n_live > 0) return false;
    record_decoded_batch(s, live, status, {}, {}, {});
    return true;
}

// What the shared batched decoder gives back: each item's tokens, how it
// stopped and the timings.
struct BatchDecode {
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    causal_lm::DecodeStats stats;
};

// The shared batched decoder over a tied decoder's graphs (see
// causal_lm::tied_batched_generate).
taleverk_status tied_batch_decode(SessionCore& s, const causal_lm::TiedDecoder& d, causal_lm::KvCache& kv, bool flash,
                                  const std::vector<causal_lm::BatchedPrompt>& items, int32_t n_kv, int32_t end,
                                  int32_t budget, BatchDecode& out);

}  // namespace tvk

namespace causal_lm {

// The seven inputs of a padded batched prefill over T positions of B
// items, as BatchedPrefillIO describes them; the audio rows and the keep
// mask are named audio_name and keep_name. graph and argmax are left empty.
BatchedPrefillIO batched_prefill_inputs(ggml_context* ctx, int64_t hidden, int32_t T, int32_t B,
                                        const char* audio_name = "prefill.audio_dense",
                                        const char* keep_name = "prefill.keep_mask");
// The token rows emb [hidden, T * B] kept where keep_mask is 1, plus the
// audio rows.
ggml_tensor* batched_prefill_splice(ggml_context* ctx, const BatchedPrefillIO& io, ggml_tensor* emb);

// The four inputs of a batched step of B items over n_kv rows: "step.input_ids"
// I32 [B], the positions I32 [B] (positions_name), "step.kv_idx" I64 [1, B]
// and "step.mask" F16 [n_kv, 1, 1, B]; graph and argmax are left empty.
tvk::EncDecStepIO batched_step_inputs(ggml_context* ctx, int32_t n_kv, int32_t B,
                                      const char* positions_name = "step.position");

}  // namespace causal_lm
