/*
 * Builds ggml graph nodes for decoder layers with rotary positions, and manages their key/value
 * cache and merged feed-forward weights. The block builders all go through decoder_layer, handing
 * it a lambda that stores the new keys and values and returns the attention output. The
 * single-sequence prefill attends over the fresh tensors; the others attend over a view of the
 * cache taken after the write. The cache is one flat tensor for keys and one for values, ordered
 * by layer, sequence, then row. It must be initialised before a builder is called, and nothing is
 * computed until the caller runs the graph.
 */
#include "blocks/causal_lm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "blocks/block_log.h"
#include "blocks/common.h"
#include "graph_memory.h"
#include "handles.h"

namespace causal_lm {
namespace {

using tvk::blocks::kLogError;
using tvk::blocks::kLogWarning;
using tvk::blocks::log;

// Tensor names and the name shown in log lines, the only things that differ between the two public
// initialisers.
struct InitNames {
    const char* k;
    const char* v;
    const char* who;
};

// The cache is assigned only after the last step that can fail, so a false return leaves it as it
// was. Tensors it already holds are overwritten, not released: call kv_free first.
bool init_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers,
                int n_seq, int kv_type, const InitNames& names) {
    if (kv_type != 0 && kv_type != 1) {
        log(kLogError, "causal_lm %s: unsupported kv_type=%d", names.who, kv_type);
        return false;
    }
    // Room for two tensor headers only; the data goes into the backend buffer allocated below.
    tvk::ContextPtr ctx(tvk::graph_context(2 * ggml_tensor_overhead() + 256));
    if (!ctx) {
        log(kLogError, "causal_lm %s: out of memory for the cache's context", names.who);
        return false;
    }
    const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The first cast keeps the whole product in 64 bits. 4096 rows of 8 heads by 64, 28 layers and
    // one sequence give 58,720,256 elements, 112 MiB per tensor in F16.
    const int64_t n = int64_t(n_ctx) * n_head_kv * head_dim * layers * n_seq;
    ggml_tensor* k = ggml_new_tensor_1d(ctx.get(), type, n);
    ggml_tensor* v = ggml_new_tensor_1d(ctx.get(), type, n);
    ggml_set_name(k, names.k);
    ggml_set_name(v, names.v);
    ggml_backend_buffer_t buf = backend ? ggml_backend_alloc_ctx_tensors(ctx.get(), backend) : nullptr;
    if (!buf) {
        log(kLogError, "causal_lm %s: buffer alloc failed", names.who);
        return false;
    }
    // Unwritten rows inside the visible range still enter the product and are shut out by adding
    // -inf. Leftover bits that read as NaN would survive that addition, so the rows start at zero.
    ggml_backend_buffer_clear(buf, 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx.release();
    cache.buffer = buf;
    cache.n_ctx = n_ctx;
    cache.n_filled = 0;
    cache.n_used = 0;
    cache.n_seq = n_seq;
    return true;
}

// Any bit of the low byte turns flash attention on: 0x01 and 0x80 do, 0x100 does not.
bool flash(uint32_t flags) { return (flags & 0xffu) != 0; }

// q [hd, n_head, Tq, S]; k, v [hd, n_head_kv, n_kv, S] (views of the cache or
// fresh); mask [n_kv, Tq, ...]. Returns [n_head * hd, Tq * S].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const BlockHparams& hp, bool use_flash) {
    // A positive attn_scale replaces the usual factor; with head_dim 64 the default is 1/8.
    const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(float(hp.head_dim));
    const int64_t Tq = q->ne[2], S = q->ne[3];
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, Tq, n_head, S]
    ggml_tensor* kp = ggml_permute(ctx, k, 0, 2, 1, 3);  // [hd, n_kv, n_head_kv, S]
    ggml_tensor* out;
    if (use_flash) {
        ggml_tensor* m = mask->type == GGML_TYPE_F16 ? mask : ggml_cast(ctx, mask, GGML_TYPE_F16);
        out = ggml_flash_attn_ext(ctx, qp, kp, ggml_permute(ctx, v, 0, 2, 1, 3), m, scale, 0.0f, 0.0f);
        // Asks for 32-bit accumulation, as half-precision sums can overflow.
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // [hd, n_head, Tq, S]
    } else {
        // ggml's product repeats each key/value head over its group of query heads.
        ggml_tensor* kq = ggml_mul_mat(ctx, ggml_cont(ctx, kp), qp);  // [n_kv, Tq, n_head, S]
        // The scores are multiplied by scale first and the mask is added after, so a -inf entry
        // ends with weight zero.
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to
        // put n_kv there, matching the weights in kq.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [n_kv, hd, n_head_kv, S]
        out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3);     // [hd, n_head, Tq, S]
    }
    // A permuted tensor cannot be reshaped directly, hence the ggml_cont. Heads are joined and
    // sequences folded into one list of positions for the output projection.
    return ggml_reshape_2d(ctx, ggml_cont(ctx, out), int64_t(hp.n_head) * hp.head_dim, Tq * S);
}

struct Qkv {
    ggml_tensor* q;  // [hd, n_head, N]
    ggml_tensor* k;  // [hd, n_head_kv, N]
    ggml_tensor* v;
};

// A decoder layer around `attention(qkv) -> [n_head * hd, N]`.
template <class Attention>
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockHparams& hp,
                   ggml_tensor* positions, bool last_only, Attention&& attention) {
    // All sequences are handled as one list of N positions: 5 tokens of 3 sequences give N = 15,
    // and positions must have that many entries. Only the attention callback separates the
    // sequences again.
    const int64_t hidden = x->ne[0], N = ggml_nelements(x) / hidden, hd = hp.head_dim;
    ggml_tensor* x2 = ggml_reshape_2d(ctx, x, hidden, N);
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x2, hp.rms_eps), w.attn_norm);
    Qkv t;
    t.q = ggml_reshape_3d(ctx, tvk::mul_mat_f32acc(ctx, w.wq, h), hd, hp.n_head, N);
    t.k = ggml_reshape_3d(ctx, tvk::mul_mat_f32acc(ctx, w.wk, h), hd, hp.n_head_kv, N);
    t.v = ggml_reshape_3d(ctx, tvk::mul_mat_f32acc(ctx, w.wv, h), hd, hp.n_head_kv, N);
    // This comes after the split into heads, so each head's hd values are normalised on their own.
    // A null weight skips the step.
    if (w.q_norm) t.q = ggml_mul(ctx, ggml_rms_norm(ctx, t.q, hp.rms_eps), w.q_norm);
    if (w.k_norm) t.k = ggml_mul(ctx, ggml_rms_norm(ctx, t.k, hp.rms_eps), w.k_norm);
    auto rope = [&](ggml_tensor* a) {
        return ggml_rope_ext(ctx, a, positions, nullptr, int(hd), GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx_orig,
                             hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // Rotating before the callback means the cache holds keys that already carry their position,
    // so later steps use them as they are. Values are not rotated.
    t.q = rope(t.q);
    t.k = rope(t.k);
    ggml_tensor* att = attention(t);
    if (!att) return nullptr;
    att = tvk::mul_mat_f32acc(ctx, w.wo, att);
    if (hp.residual_scale != 1.0f) att = ggml_scale(ctx, att, hp.residual_scale);
    // The cut waits until after attention because every position's key and value must reach the
    // cache; only the feed-forward part is saved. With N = 300 both views hold just row 299. A
    // following layer would need all rows, so this suits the last layer only.
    if (last_only) {
        att = ggml_view_2d(ctx, att, hidden, 1, att->nb[1], (N - 1) * att->nb[1]);
        x2 = ggml_view_2d(ctx, x2, hidden, 1, x2->nb[1], (N - 1) * x2->nb[1]);
    }
    x2 = ggml_add(ctx, x2, att);
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x2, hp.rms_eps), w.ffn_norm);
    if (w.ffn_scale) f = ggml_mul(ctx, f, w.ffn_scale);
    // One product yields both halves, [2 * intermediate, N]. ggml_swiglu applies SiLU to the first
    // half and multiplies it by the second, so the gate rows must come first, as pack_gate_up lays
    // them out.
    f = tvk::mul_mat_f32acc(ctx, w.down, ggml_swiglu(ctx, tvk::mul_mat_f32acc(ctx, w.gate_up, f)));
    if (hp.residual_scale != 1.0f) f = ggml_scale(ctx, f, hp.residual_scale);
    x2 = ggml_add(ctx, x2, f);
    if (last_only) return x2;
    return ggml_reshape_4d(ctx, x2, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// Elements in one cache row: 8 key/value heads of 64 give 512.
int64_t width(const BlockHparams& hp) { return int64_t(hp.n_head_kv) * hp.head_dim; }

// Layer `layer`, sequences 0 .. n-1 of the cache tensor as [G, n_ctx, n].
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* cache_t, const KvCache& c, const BlockHparams& hp,
                        int layer, int64_t n) {
    // The layer stride uses the cache's own n_seq, not n, so a run over fewer sequences still
    // finds its layer. With n_seq 4 and n_ctx 1000, layer 2 starts at row 8000.
    const int64_t G = width(hp);
    const size_t es = ggml_element_size(cache_t);
    return ggml_view_3d(ctx, cache_t, G, c.n_ctx, n, G * es, c.n_ctx * G * es,
                        size_t(layer) * c.n_seq * c.n_ctx * G * es);
}

// Writes new rows [G, T, S] at rows [T, S] and returns the first n_kv rows of
// every sequence as [hd, n_head_kv, n_kv, S], ordered after the write.
ggml_tensor* write_and_view(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache_t, const KvCache& c,
                            const BlockHparams& hp, int layer, ggml_tensor* fresh, ggml_tensor* rows, int64_t T,
                            int64_t S, int64_t n_kv) {
    const int64_t G = width(hp);
    ggml_tensor* dst = layer_rows(ctx, cache_t, c, hp, layer, S);
    ggml_tensor* src = ggml_reshape_3d(ctx, ggml_cont(ctx, fresh), G, T, S);
    ggml_tensor* rows3 = ggml_reshape_2d(ctx, rows, T, S);
    // Row numbers count from the start of each sequence's block. The result is a view of the
    // cache, and the view returned below is taken from it rather than from cache_t; that
    // dependency is what keeps the read behind the write.
    ggml_tensor* written = ggml_set_rows(ctx, dst, src, rows3);
    ggml_build_forward_expand(gf, written);
    const size_t es = ggml_element_size(cache_t);
    return ggml_view_4d(ctx, written, hp.head_dim, hp.n_head_kv, n_kv, S, hp.head_dim * es, G * es,
                        c.n_ctx * G * es, 0);
}

// An n_kv above n_ctx would let one sequence's view run on into the next block, so it is refused
// before any node is made.
bool kv_fits(const KvCache& c, int layer, int64_t n_kv, int64_t S, const char* who) {
    if (!c.k || !c.v || layer < 0 || n_kv < 1 || n_kv > c.n_ctx || S < 1 || S > c.n_seq) {
        log(kLogError, "causal_lm %s: bad geometry (n_kv=%lld n_ctx=%d sequences=%lld of %d)", who, (long long)n_kv,
            c.n_ctx, (long long)S, c.n_seq);
        return false;
    }
    return true;
}

// T tokens of each of S sequences, rows written by index into each
// sequence's block, flash attention over each sequence's first n_kv rows.
ggml_tensor* batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const BlockHparams& hp,
                     const KvCache& cache, int layer, int T, int S, int n_kv, ggml_tensor* mask, ggml_tensor* positions,
                     ggml_tensor* row_indexes) {
    if (!kv_fits(cache, layer, n_kv, S, "batched")) return nullptr;
    return decoder_layer(ctx, x, w, hp, positions, false, [&](const Qkv& t) {
        ggml_tensor* k = write_and_view(ctx, gf, cache.k, cache, hp, layer, t.k, row_indexes, T, S, n_kv);
        ggml_tensor* v = write_and_view(ctx, gf, cache.v, cache, hp, layer, t.v, row_indexes, T, S, n_kv);
        // A mask with its own plane per sequence gets a dimension of size 1 to spread over the
        // heads. Any other size passes unchanged, such as one plane shared by all: with n_kv 100,
        // T 1 and S 4, 400 elements are reshaped and 100 are not.
        ggml_tensor* m =
            ggml_nelements(mask) == int64_t(n_kv) * T * S ? ggml_reshape_4d(ctx, mask, n_kv, T, 1, S) : mask;
        return attend(ctx, ggml_reshape_4d(ctx, t.q, hp.head_dim, hp.n_head, T, S), k, v, m, hp, true);
    });
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers,
             int kv_type) {
    return init_cache(cache, backend, n_ctx, n_head_kv, head_dim, layers, 1, kv_type,
                      {"kv_self_k", "kv_self_v", "kv_init"});
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers,
                     int n_seq, int kv_type) {
    // Zero or a negative count also lands here and gives a cache for one sequence.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, layers, kv_type);
    return init_cache(cache, backend, n_ctx, n_head_kv, head_dim, layers, n_seq, kv_type,
                      {"kv_self_k_batched", "kv_self_v_batched", "kv_init_batched"});
}

// Layers lie n_ctx rows apart, so growing moves them: from 1000 to 2000 rows, layer 3 goes from
// row 3000 to row 6000. Each layer is copied through host memory while both caches exist. On false
// the old cache is unchanged; on true its tensors are gone, so graphs built on them must be
// rebuilt.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers) {
    if (cache.n_seq != 1 || !cache.k || !cache.v || n_ctx <= cache.n_ctx) return false;
    KvCache grown;
    if (!kv_init(grown, backend, n_ctx, n_head_kv, head_dim, layers, cache.k->type == GGML_TYPE_F16 ? 1 : 0))
        return false;
    const size_t row = size_t(n_head_kv) * head_dim * ggml_element_size(cache.k);
    // Only the first n_filled rows are carried over, so that count must be current before the
    // call.
    const size_t keep = size_t(std::max(0, std::min(cache.n_ctx, cache.n_filled))) * row;
    std::vector<uint8_t> host(keep);
    for (int l = 0; l < layers && keep > 0; ++l) {
        for (auto [from, to] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
            ggml_backend_tensor_get(from, host.data(), size_t(l) * cache.n_ctx * row, keep);
            ggml_backend_tensor_set(to, host.data(), size_t(l) * n_ctx * row, keep);
        }
    }
    grown.n_filled = cache.n_filled;
    grown.n_used = cache.n_used;
    kv_free(cache);
    cache = grown;
    return true;
}

// n_ctx and n_seq keep their values; the null k and v are what make kv_fits and kv_grow refuse the
// cache afterwards.
void kv_free(KvCache& cache) {
    if (cache.buffer) ggml_backend_buffer_free(cache.buffer);
    tvk::free_context(cache.ctx);
    cache.buffer = nullptr;
    cache.ctx = nullptr;
    cache.k = cache.v = nullptr;
    cache.n_filled = cache.n_used = 0;
}

// Rounds the need up to 1024, 2048, 4096 or a multiple of 4096, so that graph widths change
// rarely. A need of 5000 gives 8192, or 6000 under a cap of 6000. The cap wins even over the need,
// so the result can be smaller than what was asked for.
int kv_bucket_size(int need, int cap) {
    if (cap <= 0) return 0;
    int64_t size;
    if (need <= 1024)
        size = 1024;
    else if (need <= 2048)
        size = 2048;
    else if (need <= 4096)
        size = 4096;
    else
        size = (int64_t(need) + 4095) / 4096 * 4096;
    return int(std::min<int64_t>(size, cap));
}

int prefill_chunk_size() {
    constexpr int kMax = 32768, kDefault = 2048;
    const char* v = std::getenv("TALEVERK_PREFILL_CHUNK");
    if (!v) return kDefault;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would otherwise reject a good value.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // The whole text must be a number in range: 512 is taken, while 512k, 0 and 40000 log a
    // warning and give 2048.
    if (errno == 0 && end != v && *end == '\0' && n >= 1 && n <= kMax) return int(n);
    log(kLogWarning, "TALEVERK_PREFILL_CHUNK=%s out of range (1..%d) — using %d", v, kMax, kDefault);
    return kDefault;
}

// Row i belongs to the token at position n_past + i and opens the columns up to that position.
// With n_past 4 and two tokens, row 0 opens columns 0 to 4 and row 1 opens 0 to 5; the rest of the
// width stays at -inf.
bool prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past) {
    if (!buffer || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 || int64_t(max_n_kv) < int64_t(T_chunk) + n_past) {
        log(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, T_chunk,
            n_past);
        return false;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < T_chunk; ++i)
        for (int j = 0; j < max_n_kv; ++j) buffer[size_t(i) * max_n_kv + j] = j <= n_past + i ? zero : neg;
    return true;
}

// Attention runs over the T fresh keys and values, not over the cache, so this form is for a
// prompt that starts at row 0 with nothing before it. The cache is filled on the side for later
// steps.
ggml_tensor* build_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                 const BlockHparams& hp, const KvCache& cache, int layer, int T, ggml_tensor* mask,
                                 ggml_tensor* positions, uint64_t flags, int n_seq) {
    // The upper 32 bits of flags carry the sequence slot and the lower ones the options: 2 << 32
    // in 64 bits, combined with kFlash, selects slot 2 with flash attention.
    const int64_t slot = int64_t(flags >> 32);
    if (!cache.k || !cache.v || layer < 0 || T < 1 || T > cache.n_ctx || n_seq < 1 || slot >= n_seq) {
        log(kLogError, "causal_lm prefill: bad geometry (T=%d n_ctx=%d slot=%lld of %d)", T, cache.n_ctx,
            (long long)slot, n_seq);
        return nullptr;
    }
    const int64_t G = width(hp);
    return decoder_layer(ctx, x, w, hp, positions, flags & kLastOnly, [&](const Qkv& t) {
        // The rotated keys and the values go to rows 0 .. T-1 of the slot.
        const size_t offset = size_t((int64_t(layer) * n_seq + slot) * cache.n_ctx) * G;
        // Here n_seq sets the layer stride, so it must equal the count the cache was made with.
        // Layer 1, slot 2 of 4 and n_ctx 1000 start at row 6000.
        for (auto [src, dst] : {std::pair{t.k, cache.k}, std::pair{t.v, cache.v}}) {
            ggml_tensor* view = ggml_view_1d(ctx, dst, G * T, offset * ggml_element_size(dst));
            // No later node reads this copy, so it must be added to the graph explicitly;
            // otherwise it would not run and later steps would find no prompt.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, src), G * T), view));
        }
        auto four = [&](ggml_tensor* a) { return ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], 1); };
        return attend(ctx, four(t.q), four(t.k), four(t.v), mask, hp, flags & kFlash);
    });
}

// Runs T tokens of one sequence against rows already cached. Each token names its own row, and
// writing a row again replaces it, so a later call can overwrite tokens that were not kept.
ggml_tensor* build_block_verify(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockHparams& hp, const KvCache& cache, int layer, int T, int n_kv,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes, uint32_t flags) {
    if (!kv_fits(cache, layer, n_kv, 1, "verify")) return nullptr;
    return decoder_layer(ctx, x, w, hp, positions, false, [&](const Qkv& t) {
        ggml_tensor* k = write_and_view(ctx, gf, cache.k, cache, hp, layer, t.k, row_indexes, T, 1, n_kv);
        ggml_tensor* v = write_and_view(ctx, gf, cache.v, cache, hp, layer, t.v, row_indexes, T, 1, n_kv);
        return attend(ctx, ggml_reshape_4d(ctx, t.q, hp.head_dim, hp.n_head, T, 1), k, v, mask, hp, flash(flags));
    });
}

ggml_tensor* build_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                              const BlockHparams& hp, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                              ggml_tensor* positions, ggml_tensor* row_index, uint32_t flags) {
    return build_block_verify(ctx, gf, x, w, hp, cache, layer, 1, n_kv, mask, positions, row_index, flags);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockHparams& hp, const KvCache& cache, int layer, int n_kv, int S,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes, uint32_t flags) {
    if (!flash(flags)) {
        log(kLogError, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    return batched(ctx, gf, x, w, hp, cache, layer, 1, S, n_kv, mask, positions, row_indexes);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const BlockHparams& hp, const KvCache& cache, int layer, int T, int S,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes,
                                   uint32_t flags) {
    if (!flash(flags)) {
        log(kLogError, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    // T also serves as n_kv: attention sees rows 0 to T - 1 only, so the row indexes must stay in
    // that range and the mask is T wide.
    return batched(ctx, gf, x, w, hp, cache, layer, T, S, T, mask, positions, row_indexes);
}

// Joins each gate and up matrix into one tensor of 2 * intermediate rows for decoder_layer's
// single product. Returns 0, 4 for bad input or 7 when memory runs out. The new context and buffer
// pass to packed only on success; the source tensors are left in place.
int pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry>& entries,
                 PackedWeights& packed, const char* tag) {
    if (!backend || hidden <= 0 || intermediate <= 0 || entries.empty()) {
        log(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden, intermediate,
            hidden <= 0 || intermediate <= 0 ? size_t(0) : entries.size());
        return 4;
    }
    tvk::ContextPtr ctx(tvk::graph_context(1024 + entries.size() * ggml_tensor_overhead()));
    if (!ctx) {
        log(kLogError, "%s: pack_gate_up out of memory for its context", tag);
        return 7;
    }
    tvk::BufferPtr buf;
    // On failure no slot is left pointing into freed memory.
    auto fail = [&](int status) {
        for (const auto& e : entries)
            if (e.slot) *e.slot = nullptr;
        return status;
    };
    // All entries are checked and given headers first, because the backend allocates everything in
    // the context in one go.
    std::vector<ggml_tensor*> out(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!e.gate || !e.up || !e.slot) {
            log(kLogError, "%s: pack_gate_up entry %zu has null member", tag, i);
            return fail(4);
        }
        if (e.gate->type != e.up->type) {
            log(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i, int(e.gate->type),
                int(e.up->type));
            return fail(4);
        }
        out[i] = ggml_new_tensor_2d(ctx.get(), e.gate->type, hidden, 2 * int64_t(intermediate));
        if (!out[i]) {
            log(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
            return fail(7);
        }
    }
    buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buf) {
        log(kLogError, "%s: pack_gate_up backend buffer alloc failed", tag);
        return fail(7);
    }
    // Marks the buffer as weights, which the ggml scheduler uses to place operations on the
    // backend holding them.
    ggml_backend_buffer_set_usage(buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> host;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const size_t ng = ggml_nbytes(e.gate), nu = ggml_nbytes(e.up), np = ggml_nbytes(out[i]);
        // Rows are stored one after another, so appending up's bytes to gate's gives the joined
        // matrix, quantised types included. In F16, 1024 by 4096 is 8,388,608 bytes each and
        // 16,777,216 together; a source of another total size is refused here.
        if (np != ng + nu) {
            log(kLogError, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", tag, np, ng, nu);
            return fail(4);
        }
        host.resize(np);
        ggml_backend_tensor_get(e.gate, host.data(), 0, ng);
        ggml_backend_tensor_get(e.up, host.data() + ng, 0, nu);
        ggml_backend_tensor_set(out[i], host.data(), 0, np);
        *e.slot = out[i];
    }
    packed.ctx = ctx.release();
    packed.buffer = buf.release();
    return 0;
}

// Slots filled by pack_gate_up still point at these tensors and are not cleared, so no graph may
// use them after this call.
void free_packed_weights(PackedWeights& packed) {
    if (packed.buffer) ggml_backend_buffer_free(packed.buffer);
    tvk::free_context(packed.ctx);
    packed = {};
}

}  // namespace causal_lm
