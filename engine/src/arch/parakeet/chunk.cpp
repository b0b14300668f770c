// The cache-aware chunk step: the streaming encoder graph over one chunk
// with the per-layer attention and convolution caches, a memo of every
// layer's projected position term, a chunk graph reused while the chunk's
// shape stays the same, and the streaming transducer decoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "run.h"
#include "graph_threads.h"

namespace tvk::parakeet {
namespace {

// Mask value for a key position that a frame may not attend to; an open position holds 0.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// First, middle and last layer without repeats: L = 24 gives 0, 12, 23, L = 2 gives 0, 1 and L = 1
// gives 0. The sort comes first because std::unique drops adjacent duplicates only. L must be at
// least 1, which init_caches enforces.
std::vector<int32_t> dump_layers(int32_t L) {
    std::vector<int32_t> v = {0, L / 2, L - 1};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Dumps the sampled layers' caches under the current chunk_counter. stream_chunk calls it before
// the compute and again once the caches are overwritten, both ahead of the counter's increment, so
// a chunk's in and out dumps carry the same number.
void dump_caches(const ParakeetSession& s, const EncoderGraph*, bool out) {
    const int32_t L = static_cast<int32_t>(s.caches.channel.size());
    for (int32_t l : dump_layers(L)) {
        char name[96];
        const ggml_tensor* lc = s.caches.channel[static_cast<size_t>(l)];
        const ggml_tensor* lt = s.caches.time[static_cast<size_t>(l)];
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", s.chunk_counter, out ? "out" : "in", l);
        debug::dump_tensor(name, lc, out ? "streaming.cache_out" : "streaming.cache_in");
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", s.chunk_counter, out ? "out" : "in", l);
        debug::dump_tensor(name, lt, out ? "streaming.cache_out" : "streaming.cache_in");
    }
}

// Every layer's positional projection of the position table, kept for the
// chunks whose positional length is P.
taleverk_status refill_memo(ParakeetSession& s, const ParakeetModel& m, int32_t P) {
    const ParakeetHparams& hp = m.hparams;
    const int32_t L = static_cast<int32_t>(m.weights.blocks.size()), d = hp.d_model, H = hp.n_heads, dk = d / H;
    // The stored chunk graph points at the old memo tensors, so it has to go before their buffer
    // and context are freed.
    s.drop_chunk_graph();
    s.memo_buffer.reset();
    s.memo_ctx.reset();
    s.pos_proj.clear();
    // The length stays -1 until the compute below has succeeded, so an early return leaves the
    // memo marked as absent.
    s.pos_proj_len = -1;
    s.memo_ctx.reset(graph_context(ggml_tensor_overhead() * (L + 2)));
    if (!s.memo_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < L; ++l) {
        ggml_tensor* t = ggml_new_tensor_3d(s.memo_ctx.get(), GGML_TYPE_F32, dk, P, H);
        if (t == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
        char name[64];
        std::snprintf(name, sizeof name, "stream.pos_proj.%d", l);
        ggml_set_name(t, name);
        s.pos_proj.push_back(t);
    }
    s.memo_buffer.reset(ggml_backend_alloc_ctx_tensors(s.memo_ctx.get(), m.selection.primary));
    if (!s.memo_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    // Scratch context for the graph alone; the memo tensors live in s.memo_ctx and outlast it.
    ContextPtr ctx(graph_context(size_t{4} << 20));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_tensor* pos = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, d, P);
    ggml_set_name(pos, "pos_proj.pos_emb.in");
    ggml_set_input(pos);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx.get(), 512, false);
    for (int32_t l = 0; l < L; ++l) {
        ggml_tensor* p = ggml_mul_mat(ctx.get(), m.weights.blocks[static_cast<size_t>(l)].linear_pos_w, pos);
        if (m.weights.blocks[static_cast<size_t>(l)].linear_pos_w->type == GGML_TYPE_F16)
            ggml_mul_mat_set_prec(p, GGML_PREC_F32);
        // The product is (d, P). Splitting d by heads gives (dk, H, P) and the permute turns that
        // into (dk, P, H), the memo tensor's shape: with d = 512, 8 heads and P = 73, (64, 8, 73)
        // becomes (64, 73, 8). ggml_cont packs the permuted view into contiguous memory.
        p = ggml_cont(ctx.get(), ggml_permute(ctx.get(), ggml_reshape_3d(ctx.get(), p, dk, H, P), 0, 2, 1, 3));
        // The copy node writes into the memo tensor itself, so the result survives the scratch
        // graph.
        ggml_build_forward_expand(gf, ggml_cpy(ctx.get(), p, s.pos_proj[static_cast<size_t>(l)]));
    }
    if (taleverk_status st = allocate_graph(s, m, gf, "parakeet stream: sched_new failed", nullptr)) return st;
    // Reads P * d floats, so pos_table must be at least that long; stream_chunk checks this before
    // the call.
    ggml_backend_tensor_set(pos, s.pos_table.data(), 0, static_cast<size_t>(P) * d * sizeof(float));
    if (compute_graph(s.sched.get(), gf, s.n_threads) != GGML_STATUS_SUCCESS) return TALEVERK_STATUS_BACKEND_ERROR;
    // The scheduler still refers to the scratch graph, which dies with ctx on return.
    ggml_backend_sched_reset(s.sched.get());
    s.pos_proj_len = P;
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Builds the caches in a local and moves them into the session at the end, so a failure part-way
// leaves s.caches as it was. A call with caches already present returns at once and keeps their
// contents.
taleverk_status init_caches(ParakeetSession& s, const ParakeetModel& m) {
    if (s.caches.present) return TALEVERK_STATUS_OK;
    const ParakeetHparams& hp = m.hparams;
    const int32_t L = static_cast<int32_t>(m.weights.blocks.size()), d = hp.d_model, Tc = hp.att_context_left;
    // A negative conv_context_left falls back to the kernel's full causal history: a kernel of 9
    // gives 8 frames.
    const int32_t Kc = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    if (L < 1 || d < 1 || Tc < 1 || Kc < 1) {
        log(TALEVERK_LOG_ERROR, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
            L, d, Tc, Kc);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    StreamCaches c;
    // Room for the metadata of four tensors per layer and a few spare; their data comes from the
    // backend buffer allocated below.
    c.ctx.reset(graph_context(ggml_tensor_overhead() * (4 * L + 8)));
    if (!c.ctx) {
        log(TALEVERK_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // The channel, k and v caches span the Tc frames of attention history, the time cache the Kc
    // frames of convolution history.
    const struct {
        std::vector<ggml_tensor*>* list;
        const char* fmt;
        int32_t frames;
    } kinds[] = {{&c.channel, "stream.cache.last_channel.%d", Tc},
                 {&c.time, "stream.cache.last_time.%d", Kc},
                 {&c.k, "stream.cache.last_k.%d", Tc},
                 {&c.v, "stream.cache.last_v.%d", Tc}};
    for (const auto& k : kinds)
        for (int32_t l = 0; l < L; ++l) {
            ggml_tensor* t = ggml_new_tensor_2d(c.ctx.get(), GGML_TYPE_F32, d, k.frames);
            if (t == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
            char name[64];
            std::snprintf(name, sizeof name, k.fmt, l);
            ggml_set_name(t, name);
            k.list->push_back(t);
        }
    c.buffer.reset(ggml_backend_alloc_ctx_tensors(c.ctx.get(), m.selection.primary));
    if (!c.buffer) {
        log(TALEVERK_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    c.present = true;
    // The tensor pointers in the lists stay good across the move because the context that owns
    // them moves along.
    s.caches = std::move(c);
    // No cached frame counts yet. The mask in stream_chunk closes the columns below Tc -
    // valid_cached, so attention does not look at cache frames that were not written.
    s.valid_cached = 0;
    s.mel_consumed = 0;
    return TALEVERK_STATUS_OK;
}

// Runs one chunk: reuse or build the graph, set its inputs, compute, copy the new caches back,
// then decode the encoder frames. The caches must exist and mel must hold num_mels * n_frames
// floats. Caches and counters change only after a successful compute, so a failure up to there
// leaves the stream's position alone.
taleverk_status stream_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t n_frames,
                             int32_t drop, int32_t new_frames, const float* speaker_mask,
                             const float* background_mask, int32_t mask_length) {
    const ParakeetHparams& hp = m.hparams;
    const bool dumping = debug::dump_enabled();
    // Both masks are needed; one without the other is ignored.
    const bool masks = speaker_mask != nullptr && background_mask != nullptr;
    const int32_t kv_type = session_kv_type(s);
    if (dumping) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", s.chunk_counter);
        const int64_t shape[] = {hp.num_mels, n_frames};
        debug::dump_host_f32(name, mel, static_cast<int64_t>(hp.num_mels) * n_frames, shape, 2, "streaming.mel_in");
        dump_caches(s, nullptr, false);
    }
    ChunkGraphCache& cache = s.chunk_graph;
    // The stored graph fits only while its shape and the tensors it reads are the same. memo_len
    // is compared because the graph reads the pos_proj tensors, which are replaced when the memo
    // is refilled for another length.
    const bool reuse = !dumping && cache.cached && s.compute_ctx && s.sched && cache.caches == &s.caches &&
                       cache.mel_frames == n_frames && cache.drop == drop && cache.memo_len == s.pos_proj_len &&
                       cache.kv_type == kv_type && cache.masks == masks;
    EncoderGraph g;
    StreamCacheIo io;
    if (reuse) {
        g = cache.graph;
        io = cache.io;
        // The graph's nodes are kept, but the scheduler must let go of its last allocation and
        // allocate them again before inputs can be set.
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), g.graph)) {
            s.drop_chunk_graph();
            log(TALEVERK_LOG_ERROR, "parakeet stream: alloc_graph failed");
            return TALEVERK_STATUS_OUT_OF_MEMORY;
        }
    } else {
        s.drop_chunk_graph();
        // This reset frees the old context before the next line creates its successor; without it
        // both 16 MiB arenas would exist at once.
        s.compute_ctx.reset();
        s.compute_ctx.reset(graph_context(size_t{16} << 20));
        if (!s.compute_ctx) {
            log(TALEVERK_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
            return TALEVERK_STATUS_OUT_OF_MEMORY;
        }
        io.channel_in = s.caches.channel;
        io.time_in = s.caches.time;
        io.k_in = s.caches.k;
        io.v_in = s.caches.v;
        io.pos_proj = s.pos_proj;
        io.pos_proj_len = s.pos_proj_len;
        // The builder fills the output lists of io, which are copied back after the compute. A
        // non-null pos_emb_in in its result means that this graph takes the position table as an
        // input.
        g = build_stream_encoder(s.compute_ctx.get(), m.weights, hp, n_frames, drop, io, kv_type,
                                 m.backend_name.c_str(), masks);
        if (g.graph == nullptr || g.output == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        if (taleverk_status st = allocate_graph(s, m, g.graph, "parakeet stream: sched_new failed",
                                                "parakeet stream: alloc_graph failed"))
            return st;
        // A graph that takes the position table is not stored, since the memo refill further down
        // makes it obsolete. With a steady shape the first chunk fills the memo, a later one
        // builds a graph on it, and the chunks after that reuse this graph.
        if (!dumping && g.pos_emb_in == nullptr) {
            cache.cached = true;
            cache.mel_frames = n_frames;
            cache.drop = drop;
            cache.memo_len = s.pos_proj_len;
            cache.kv_type = kv_type;
            cache.masks = masks;
            cache.caches = &s.caches;
            cache.graph = g;
            cache.io = io;
        }
    }
    // Inputs are written on every chunk: a reused graph was allocated anew above and holds nothing
    // of the last chunk that may be relied on.
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(hp.num_mels) * n_frames * sizeof(float));
    if (masks) {
        const int32_t n = std::max(mask_length, 0);
        // Copies the given prefix and pads the rest: 3 values for a tensor of 5 elements give
        // those 3 and two pads. A longer source is cut at the tensor's size, and a null tensor is
        // skipped.
        const auto fill = [&](ggml_tensor* t, const float* src, float pad) {
            if (t == nullptr) return;
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), pad);
            std::copy_n(src, std::min<size_t>(static_cast<size_t>(n), v.size()), v.begin());
            set_input(t, v);
        };
        // Past the end of the given masks the speaker mask reads 1 and the background mask 0.
        fill(g.spk_mask_in, speaker_mask, 1.0f);
        fill(g.bg_mask_in, background_mask, 0.0f);
    }
    const int32_t T_out = static_cast<int32_t>(g.output->ne[1]);
    const int32_t Tc = s.caches.channel.empty() ? 0 : static_cast<int32_t>(s.caches.channel[0]->ne[1]);
    const int32_t Tk = Tc + T_out;
    // Number of distinct query-to-key offsets. With Tc = 70 and T_out = 2 there are Tk = 72 keys,
    // and the offsets run from 71 (last query, first key) down to -1, which makes 73.
    const int32_t P = Tc + 2 * T_out - 1;
    if (g.pos_emb_in != nullptr) {
        fill_position_table(s.pos_table, s.inv_freq, hp.d_model, P, Tk - 1);
        set_input(g.pos_emb_in, s.pos_table);
    }
    {
        // Attention works in blocks of C frames: a frame sees its own block to the end and up to
        // Nl whole blocks before it.
        const int64_t C = s.right + 1, Nl = s.left / C;
        std::vector<float> mask(static_cast<size_t>(Tk) * T_out, kNegInf);
        for (int64_t r = 0; r < T_out; ++r) {
            // Position of row r in the window of cached plus new frames; the new frames are the
            // last T_out of the Tk.
            const int64_t q = Tk - T_out + r, chunk = q / C;
            // The lower bound is the tightest of the filled part of the cache, the left context
            // and 0. With left = 70, right = 1, Tc = 70, T_out = 2 and valid_cached = 4, both rows
            // fall in block 35 and open columns 66 to 71: four cached frames and the two new ones.
            const int64_t lo = std::max<int64_t>({Tc - s.valid_cached, std::max<int64_t>(chunk - Nl, 0) * C, 0});
            const int64_t hi = std::min<int64_t>((chunk + 1) * C, Tk);
            for (int64_t k = lo; k < hi; ++k) mask[static_cast<size_t>(r * Tk + k)] = 0.0f;
        }
        set_input(g.chunk_mask_in, mask);
    }
    if (taleverk_status st = fill_prompt_input(g.prompt_one_hot_in, hp, s.run.language, 1, "parakeet stream"))
        return st;
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        // The stored graph is dropped so that the next chunk builds a fresh one. The caches are
        // still those of the previous chunk.
        s.drop_chunk_graph();
        log(TALEVERK_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    s.enc_out.resize(static_cast<size_t>(d) * T_out);
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (dumping) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", s.chunk_counter);
        const int64_t shape2[] = {T_out, d}, shape1[] = {d};
        debug::dump_host_f32(name, s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()),
                             T_out == 1 ? shape1 : shape2, T_out == 1 ? 1 : 2, "streaming.enc_out");
    }
    // Non-empty k_out means that the graph caches keys and values. The channel output is then
    // optional; otherwise it is required. The time output is required in both forms.
    const bool kv = !io.k_out.empty();
    for (size_t i = 0; i < s.caches.channel.size(); ++i) {
        ggml_tensor* tm = i < io.time_out.size() ? io.time_out[i] : nullptr;
        ggml_tensor* ch = i < io.channel_out.size() ? io.channel_out[i] : nullptr;
        ggml_tensor* k = kv ? io.k_out[i] : nullptr;
        ggml_tensor* v = kv ? io.v_out[i] : nullptr;
        // An output without a buffer was not allocated with the graph, so there is nothing to copy
        // from.
        const auto ok = [](const ggml_tensor* t) { return t != nullptr && t->buffer != nullptr; };
        if (!ok(tm) || (kv ? !(ok(k) && ok(v)) : !ok(ch))) {
            log(TALEVERK_LOG_ERROR, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                static_cast<int>(i), s.right);
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        // The outputs live in the graph's memory, which the next allocation reuses, so they are
        // copied into the session's lasting tensors now.
        if (kv) {
            ggml_backend_tensor_copy(k, s.caches.k[i]);
            ggml_backend_tensor_copy(v, s.caches.v[i]);
        }
        if (ok(ch)) ggml_backend_tensor_copy(ch, s.caches.channel[i]);
        ggml_backend_tensor_copy(tm, s.caches.time[i]);
    }
    // Grows until the cache is full: with Tc = 70 and two frames per chunk it stays at 70 from the
    // 35th chunk on.
    s.valid_cached = std::min(s.valid_cached + T_out, Tc);
    if (dumping) dump_caches(s, &g, true);
    // Has to come after the output and cache reads above, because refill_memo drops the chunk
    // graph and runs its own graph on the same scheduler.
    if (g.pos_emb_in != nullptr && s.pos_proj_len != P) {
        if (s.pos_table.size() < static_cast<size_t>(P) * hp.d_model) {
            log(TALEVERK_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_table.size(), P, hp.d_model);
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        if (taleverk_status st = refill_memo(s, m, P)) {
            // A failed refill is not fatal: the length goes back to -1 and this chunk's results
            // are already in the session.
            log(TALEVERK_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                taleverk_status_string(st));
            s.pos_proj_len = -1;
        }
    }
    if (dumping) {
        char name[96];
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", s.chunk_counter);
        const float valid = static_cast<float>(s.valid_cached);
        const int64_t one = 1;
        debug::dump_host_f32(name, &valid, 1, &one, 1, "streaming.channel_len");
    }
    // Advanced after the last dump, so that the dumps of one chunk share a number.
    s.chunk_counter += 1;
    // frame_offset turns frames of this chunk into frames of the stream: offset 10 and local frame
    // 1 report 11. It moves on only after the decode has succeeded.
    if (taleverk_status st = decode_rnnt_stream(m.decoder, s.enc_out.data(), T_out, d, s.lstm, s.last_token,
                                                static_cast<int32_t>(s.frame_offset), s.n_threads, s.stream_tokens))
        return st;
    s.frame_offset += T_out;
    // Counts the caller's new_frames, not the n_frames fed to the graph.
    s.mel_consumed += new_frames;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
