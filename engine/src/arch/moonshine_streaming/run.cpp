// The streaming Moonshine run: the encoder over raw samples with window
// masks, the adapter, the cross keys and values, and greedy decoding with
// a one-token graph per step.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "batch.h"
#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "log.h"
#include "moonshine_streaming.h"
#include "vector_gelu.h"

namespace tvk::moonshine_streaming {
namespace {

// Turns a block of samples into a transcript in stages: encode to rows of enc_d_model floats, add
// positions and bring the rows to decoder width, store every decoder layer's cross keys and values
// in the KV cache, then pick tokens one by one. Encoder and adapter rows travel between graphs in
// host vectors, because encode_window, run_adapter and fill_cross_kv each ask for a fresh compute
// context on the same session. The cross rows stay in s.kv instead, and decode refuses to start
// until s.kv.cross_ready is set. run goes through the stages in that order for a whole recording,
// while the streaming code calls encode_window and run_adapter on slices and decode on all
// committed frames.
constexpr size_t kMiB = size_t{1} << 20;

// Logs under the caller's label and hands back null on failure, so each caller has to test the
// result and turn it into its own status. The false argument leaves out gradient storage, which
// inference has no use for.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* what) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log(TALEVERK_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return gf;
}

// Called again by each stage before it allocates a graph, so a stage does not depend on an earlier
// one having set the scheduler up.
taleverk_status ensure_scheduler(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
    return moonshine::ensure_scheduler(s, m.selection, "moonshine_streaming: ggml_backend_sched_new failed");
}

// [C, T] -> [T', C'] through a causal kernel-5 stride-2 convolution (four
// zero frames in front), plus the bias per channel.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x_tc, ggml_tensor* w, ggml_tensor* b) {
    // All the padding goes on the left of the time axis, so an output frame depends on its own and
    // earlier inputs, not on later ones. The length becomes (T + 4 - 5) / 2 + 1, which is T / 2
    // rounded up: T = 5 gives 3.
    ggml_tensor* padded = ggml_pad_ext(ctx, x_tc, 4, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conv_1d(ctx, w, padded, 2, 0, 1);
    // The bias is reshaped to [1, C] so that ggml_add repeats it along time; as a plain [C] vector
    // it would line up with the time axis.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Handles into a graph whose tensors live in the ggml context passed to build_encoder, so they are
// valid no longer than that context. A null graph means that building failed. audio and masks are
// inputs without values until encode_window uploads them after allocation.
struct EncoderGraph {
    ggml_tensor* audio = nullptr;
    std::vector<ggml_tensor*> masks;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Describes the computation without running it: a learned front end on raw frames, two
// convolutions that each halve the frame rate, then pre-norm transformer layers. Every failure
// path returns a struct whose graph is null, which is the one thing the caller tests.
EncoderGraph build_encoder(ggml_context* ctx, const MoonshineStreamingModel& m, int32_t n, bool flash) {
    EncoderGraph g;
    const HParams& h = m.hparams;
    const Weights& w = m.weights;
    if (ctx == nullptr || n < 1) {
        log(TALEVERK_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
            static_cast<void*>(ctx), n);
        return g;
    }
    const int32_t N = h.frame_len;
    // The samples are viewed as an [N, T] matrix below, which needs whole frames; padding is the
    // caller's job, as run and stream_finalize do it.
    if (n % N != 0) {
        log(TALEVERK_LOG_ERROR,
            "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad before "
            "calling)",
            n, N);
        return g;
    }
    // T counts input frames and t_enc the frames left after both convolutions. The masks are sized
    // with t_enc, so encoder_frames must agree with what the convolutions yield: T = 5 goes to 3
    // and then to 2.
    const int32_t T = n / N, t_enc = h.encoder_frames(n);
    if (t_enc < 1) {
        log(TALEVERK_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
        return g;
    }
    const int32_t d = h.enc_d_model, H = h.enc_n_heads, A = h.enc_n_heads * h.enc_head_dim;
    g.audio = moonshine::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), "enc.audio.in");
    tap_tensor(g.audio, "enc.audio.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, g.audio, N, T);
    // ggml_norm works along the first dimension, so each frame of N samples is brought to zero
    // mean and unit variance by itself, with cmvn_eps guarding the division for silent frames.
    x = tap_tensor(ggml_norm(ctx, x, h.cmvn_eps), "enc.embedder.cmvn.out");
    // The gain is stored as a logarithm, and the exponential keeps it positive whatever the weight
    // holds.
    ggml_tensor* kx = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // This is asinh(kx) written out as log(kx + sqrt(kx * kx + 1)). It compresses loud samples and
    // keeps the sign of quiet ones: kx = 0 gives 0, and kx = 0.75 gives log(0.75 + 1.25) = 0.69.
    x = tap_tensor(ggml_log(ctx, ggml_add(ctx, kx, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, kx), 1.0f, 1.0f)))),
                   "enc.embedder.comp.out");
    x = tap_tensor(ggml_silu(ctx, ggml_mul_mat(ctx, w.linear_w, x)), "enc.embedder.linear.out");  // [d, T]
    // The convolutions run along the first dimension, so time has to come first here; the second
    // transpose below restores one row per frame. ggml_cont makes the transposed view contiguous.
    ggml_tensor* c = ggml_cont(ctx, ggml_transpose(ctx, x));                                       // [T, d]
    c = tap_tensor(ggml_silu(ctx, causal_conv(ctx, c, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");
    c = tap_tensor(causal_conv(ctx, c, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");  // [T_enc, d]
    x = ggml_cont(ctx, ggml_transpose(ctx, c));                                            // [d, T_enc]
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const EncoderLayer& b = w.enc[l];
        char name[64];
        std::snprintf(name, sizeof name, "enc.swa_mask.%zu", l);
        // Every layer gets its own mask input because each has its own window sizes. The list
        // order in g.masks must stay the layer order, since encode_window pairs mask l with the
        // l-th window.
        ggml_tensor* mask = moonshine::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t_enc, t_enc), name);
        g.masks.push_back(mask);
        ggml_tensor* y = layer_norm(ctx, x, b.norm_attn_w, nullptr);
        ggml_tensor* q = ggml_mul_mat(ctx, b.q_w, y);
        ggml_tensor* k = encdec::heads(ctx, ggml_mul_mat(ctx, b.k_w, y), A, H);
        ggml_tensor* v = encdec::heads(ctx, ggml_mul_mat(ctx, b.v_w, y), A, H);
        // The mask is uploaded as F32 and narrowed to F16 inside the graph, so the host code deals
        // in plain floats. Minus infinity survives the narrowing.
        ggml_tensor* a = encdec::attend(ctx, q, k, v, ggml_cast(ctx, mask, GGML_TYPE_F16), A, H, flash);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.o_w, a));
        y = layer_norm(ctx, x, b.norm_ffn_w, nullptr);
        y = gelu_erf(ctx, linear(ctx, y, b.fc1_w, b.fc1_b));
        x = ggml_add(ctx, x, linear(ctx, y, b.fc2_w, b.fc2_b));
        // The name buffer is reused here for the block's output, which is possible because the
        // mask has already been named.
        if (is_dump_layer(l, w.enc.size())) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            tap_tensor(x, name);
        }
    }
    (void)d;
    g.out = name_tensor(layer_norm(ctx, x, w.enc_norm_w, nullptr), "enc.final");
    // Marking the result as an output keeps the allocator from giving its memory to another tensor
    // before encode_window has read it back.
    ggml_set_output(g.out);
    g.graph = new_graph(ctx, 8192, "moonshine_streaming encoder");
    // Returns an empty struct rather than g, whose tensor handles are already filled in.
    if (g.graph == nullptr) return EncoderGraph{};
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace

// Gathers what the shared decoder code needs from this model. The weights are passed as pointers,
// layers among them pointing into m itself, so the result must not outlive the model.
moonshine::Decoder decoder_of(const MoonshineStreamingModel& m) {
    const HParams& h = m.hparams;
    return moonshine::Decoder{.label = "moonshine_streaming",
                              .d_model = h.dec_d_model,
                              .n_heads = h.dec_n_heads,
                              .ffn_dim = h.dec_ffn_dim,
                              .rotary_dims = h.rotary_dims(),
                              .rope_theta = h.rope_theta,
                              .token_embd = m.weights.token_embd,
                              .norm_w = m.weights.dec_norm_w,
                              .head = m.weights.lm_head,
                              .layers = &m.weights.dec,
                              .dump_block = &is_dump_layer};
}

// Picks the layers whose outputs are dumped: all of them up to eight, otherwise the first, the
// last and those nearest the quarter points. For n = 12 the points 2.75, 5.5 and 8.25 round to 3,
// 6 and 8, giving 0, 3, 6, 8 and 11. In the default rounding mode a half goes to the even
// neighbour, so n = 10 takes 4 for 4.5.
bool is_dump_layer(size_t i, size_t n) {
    if (n <= 8 || i == 0 || i + 1 == n) return true;
    for (double f : {0.25, 0.5, 0.75})
        if (static_cast<double>(i) == std::nearbyint(static_cast<double>(n - 1) * f)) return true;
    return false;
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
    moonshine::kv_cache_free(kv);
    release_compute();
}

// The generic helper creates the session, and *out is read only once that has succeeded. The
// precision is merely stored here and takes effect when ensure_kv_cache allocates.
taleverk_status init_session(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (auto st = init_encoder_session<MoonshineStreamingSession>(model, moonshine_streaming_ops(), params, out))
        return st;
    auto* s = static_cast<MoonshineStreamingSession*>(*out);
    s->kv_type = params != nullptr ? params->precision : 0;
    apply_flash_attn_env(s->enc_flash, s->dec_flash);
    return TALEVERK_STATUS_OK;
}

// Row i is the frame that attends and column j the frame it looks at; 0 leaves the score alone and
// minus infinity removes it in the softmax. Both bounds are exclusive, so left and right count the
// frame itself: with left = 3 and right = 2, frame 5 sees frames 3 to 6. Both must be at least 1
// for a frame to see itself.
void fill_window_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right) {
    out.assign(static_cast<size_t>(T) * T, -std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < T; ++i)
        for (int32_t j = 0; j < T; ++j)
            if (i - left < j && j < i + right) out[static_cast<size_t>(i) * T + j] = 0.0f;
}

// Makes s.kv fit exactly T encoder frames. A cache already built for the same T and one sequence
// is reset and used again; another T means a new one, because the cross rows are laid out by T.
// Callers must fill the cross rows after this call and before decode.
taleverk_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T) {
    if (s.kv.buffer && s.kv.t_enc == T && s.kv.n_seq == 1) {
        moonshine::kv_cache_reset(s.kv, false);
        return TALEVERK_STATUS_OK;
    }
    const HParams& h = m.hparams;
    // The self-attention length follows the position limit, with 512 standing in when the model
    // gives none.
    const int32_t n_ctx = h.max_position_embeddings >= 1 ? h.max_position_embeddings : 512;
    if (!moonshine::kv_cache_init(s.kv, m.selection.primary, n_ctx, T, h.dec_d_model, h.dec_n_layers,
                                  s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, 1, "moonshine_streaming"))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return TALEVERK_STATUS_OK;
}

// Encodes n_samples, which must be a whole number of frames, and replaces rows with t_enc rows of
// enc_d_model floats, one row per frame. t_enc is written on success alone. The input is always
// treated as starting from silence, since the convolutions pad with zeros, so a slice from the
// middle of a recording needs extra frames in front.
taleverk_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                              int32_t n_samples, std::vector<float>& rows, int32_t& t_enc, bool dump) {
    const HParams& h = m.hparams;
    if (n_samples < 1 || h.frame_len < 1 || n_samples % h.frame_len != 0)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                    "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples, h.frame_len);
    if (!moonshine::fresh_context(s, 16 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    EncoderGraph g = build_encoder(s.compute_ctx.get(), m, n_samples, s.enc_flash);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    if (!moonshine::allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    // Inputs can be uploaded only now: before allocate the graph's tensors have no memory behind
    // them.
    ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
    const int32_t T = static_cast<int32_t>(g.out->ne[1]);
    std::vector<float> mask;
    for (size_t l = 0; l < g.masks.size(); ++l) {
        // sliding_windows holds a left and right pair per layer, so layer 3 reads entries 6 and 7.
        // It must have two entries for every encoder layer.
        fill_window_mask(mask, T, h.sliding_windows[2 * l], h.sliding_windows[2 * l + 1]);
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    set_backend_threads(s.sched.get(), s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (!moonshine::compute(s, g.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    if (dump)
        moonshine::dump_graph(g.graph,
                              {{"enc.audio.in", "encoder.audio.in"},
                               {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
                               {"enc.embedder.comp.out", "encoder.embedder.comp"},
                               {"enc.embedder.linear.out", "encoder.embedder.linear"},
                               {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
                               {"enc.embedder.conv2.out", "encoder.embedder.conv2"},
                               {"enc.block.%zu.out", "encoder.block%zu.out", true},
                               {"enc.final", "encoder.final"}},
                              m.weights.enc.size());
    // T comes from the output tensor itself, so the host buffer matches what the graph produced.
    rows.resize(static_cast<size_t>(h.enc_d_model) * T);
    ggml_backend_tensor_get(g.out, rows.data(), 0, rows.size() * sizeof(float));
    t_enc = T;
    s.encode_us += ggml_time_us() - t0;
    return TALEVERK_STATUS_OK;
}

// Adds a position row to each encoder row and projects to the decoder's width where the model has
// a projection. first is the absolute index of the first row: first = 40 with three frames uses
// position rows 40, 41 and 42, so a stream's slice gets the positions it would have in the whole
// recording. The caller must keep first + n_frames within the position table.
taleverk_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                            const std::vector<float>& rows, int32_t n_frames, int32_t first, std::vector<float>& out,
                            bool dump) {
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    if (n_frames < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const HParams& h = m.hparams;
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    if (!moonshine::fresh_context(s, 4 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming adapter: compute context allocation failed — out of memory.");
    ggml_context* ctx = s.compute_ctx.get();
    const int32_t d = h.enc_d_model, D = h.dec_d_model;
    // Without a projection the rows go to the decoder as they are, so the two widths have to be
    // equal.
    if (!h.adapter_has_proj && d != D)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR,
                    "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", d, D);
    ggml_tensor* in = moonshine::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_frames), "adapter.encoder_in");
    ggml_tensor* ids = moonshine::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_frames), "adapter.pos_ids");
    ggml_tensor* pos = tap_tensor(ggml_get_rows(ctx, m.weights.pos_emb, ids), "adapter.pos_emb");
    // Positions are added before the projection, so the position table has the encoder's width,
    // not the decoder's.
    ggml_tensor* x = ggml_add(ctx, in, pos);
    if (h.adapter_has_proj) x = ggml_mul_mat(ctx, m.weights.proj_w, x);
    x = name_tensor(x, "adapter.out");
    ggml_set_output(x);
    ggml_cgraph* gf = new_graph(ctx, 4096, "moonshine_streaming adapter");
    if (gf == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(gf, x);
    if (!moonshine::allocate(s, gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine_streaming adapter: graph allocation failed — out of memory.");
    std::vector<int32_t> frames(static_cast<size_t>(n_frames));
    for (int32_t i = 0; i < n_frames; ++i) frames[static_cast<size_t>(i)] = first + i;
    ggml_backend_tensor_set(in, rows.data(), 0, static_cast<size_t>(d) * n_frames * sizeof(float));
    ggml_backend_tensor_set(ids, frames.data(), 0, frames.size() * sizeof(int32_t));
    const int64_t t0 = ggml_time_us();
    if (!moonshine::compute(s, gf)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine_streaming adapter: compute failed");
    if (dump) moonshine::dump_graph(gf, {{"adapter.pos_emb", "adapter.pos_emb"}, {"adapter.out", "adapter.out"}}, 0);
    out.resize(static_cast<size_t>(D) * n_frames);
    ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
    s.decode_us += ggml_time_us() - t0;
    return TALEVERK_STATUS_OK;
}

// Projects the adapted rows to keys and values for every decoder layer and writes them straight
// into the cache tensors, with no trip through host memory. s.kv must already be sized for this T,
// which is why run calls ensure_kv_cache first.
taleverk_status fill_cross_kv(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& adapted, int32_t T) {
    const int32_t D = m.hparams.dec_d_model;
    if (!moonshine::fresh_context(s, 4 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
    ggml_context* ctx = s.compute_ctx.get();
    ggml_tensor* in = moonshine::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), "dec.encoder_in_adapted");
    ggml_cgraph* gf = new_graph(ctx, 4096, "moonshine_streaming cross_kv");
    if (gf == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    for (size_t l = 0; l < m.weights.dec.size(); ++l) {
        const DecoderLayer& b = m.weights.dec[l];
        encdec::write_rows(ctx, gf, s.kv.cross_k, ggml_mul_mat(ctx, b.ck_w, in), T, static_cast<int32_t>(l), 0);
        encdec::write_rows(ctx, gf, s.kv.cross_v, ggml_mul_mat(ctx, b.cv_w, in), T, static_cast<int32_t>(l), 0);
    }
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    if (!moonshine::allocate(s, gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
    ggml_backend_tensor_set(in, adapted.data(), 0, static_cast<size_t>(D) * T * sizeof(float));
    const int64_t t0 = ggml_time_us();
    if (!moonshine::compute(s, gf)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    // Set only after the compute has succeeded, so a failed fill does not pass the check in
    // decode.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    return TALEVERK_STATUS_OK;
}

// Feeds one token through the shared Moonshine step and puts the following token in next. n_past
// goes by reference, and the loops in decode count on it moving forward with each call in order to
// stop.
taleverk_status decode_step(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t& n_past,
                            int32_t token, bool first, int32_t& next, std::vector<float>* log_probs,
                            moonshine::StepDump dump) {
    return moonshine::decode_step(s, m.selection, s.kv, decoder_of(m), s.dec_flash, "moonshine_streaming decode",
                                  n_past, token, first, next, log_probs, dump);
}

// Generates from the start token, first replaying the forced tokens, and stores the text in the
// session. Stopping early still returns OK; the reason is left in output_truncated and
// output_repetition for the caller to read. first_step steers debug dumps and is handed to the
// first decoder step, and quiet lowers the truncation message to debug level.
taleverk_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T, bool first_step,
                       bool quiet, const std::vector<int32_t>& forced) {
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    if (!s.kv.cross_ready) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    const HParams& h = m.hparams;
    s.output_truncated = s.output_repetition = 0;
    const int64_t t0 = ggml_time_us();
    const int32_t P = h.max_position_embeddings;
    // T * 4 * frame_len is the audio length in samples, 4 being the two stride-2 convolutions
    // together. The budget grows with it: T = 50 and frame_len = 80 give 16000 samples, 16000 * 13
    // / 32000 = 6, and so 30 tokens. The 64-bit product keeps long input from overflowing.
    int64_t budget = int64_t{T} * 4 * h.frame_len * 13 / 32000 + 24;
    // The position limit wins over a larger budget. The equality with P also selects the wording
    // of the message further down.
    if (budget < 1 || budget >= P) budget = P;
    const int level = quiet ? TALEVERK_LOG_DEBUG : TALEVERK_LOG_WARN;
    int32_t n_past = 0, next = 0;
    std::vector<int32_t> out;
    using moonshine::StepDump;
    // n_past is captured by reference and read before the step it is passed to, so the raw logits
    // are dumped for the step that starts with 20 tokens already in the cache.
    auto later = [&] { return first_step && n_past == 20 ? StepDump::raw_logits : StepDump::none; };
    if (auto st = decode_step(s, m, n_past, h.decoder_start_token_id, first_step, next, nullptr,
                              first_step ? StepDump::first_step : StepDump::none))
        return st;
    // Forced tokens are fed in place of the model's own choices, so the prediction in next is
    // overwritten until the last one is in. They go into out as well, because the stored
    // transcript has to contain them.
    for (int32_t f : forced) {
        if (n_past >= budget) break;
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        out.push_back(f);
        if (auto st = decode_step(s, m, n_past, f, false, next, nullptr, later())) return st;
    }
    // A token other than end-of-stream is kept at once, so out is not empty whenever the loop
    // below is entered and out.back() is valid there.
    if (next != h.eos_token_id) out.push_back(next);
    bool ended = next == h.eos_token_id;
    while (!ended && n_past < budget) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (auto st = decode_step(s, m, n_past, out.back(), false, next, nullptr, later())) return st;
        if (next == h.eos_token_id) {
            ended = true;
            break;
        }
        out.push_back(next);
        // Repetition sets both flags, so run has to test output_repetition first to report the
        // more specific status.
        if (trim_repetition(out, "moonshine_streaming run", level)) {
            s.output_truncated = s.output_repetition = 1;
            break;
        }
    }
    // What remains here is a stop at the budget: neither an end token nor a repetition ended the
    // loop. The token count in the message is taken before the trim call below.
    if (!ended && !s.output_repetition) {
        s.output_truncated = 1;
        log(level,
            "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
            "transcript may be incomplete. See taleverk_capabilities.max_audio_ms.",
            static_cast<int32_t>(out.size()), budget == P ? "position cap" : "generation budget",
            static_cast<int32_t>(budget));
        trim_repetition_at_budget(out, "moonshine_streaming run", level);
    }
    s.decode_us += ggml_time_us() - t0;
    moonshine::store_text(s, m.vocab, out);
    return TALEVERK_STATUS_OK;
}

// Transcribes one whole recording. A repeated or truncated result comes back as a status other
// than OK, yet its text stays in the session, whereas a failed decode clears the result fields.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples,
                    const taleverk_run_params* params) {
    (void)params;
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const auto& m = *static_cast<const MoonshineStreamingModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Old results go before the first abort check, so an aborted run does not leave the previous
    // transcript behind.
    s.clear_result_fields();
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.mel_us = s.encode_us = s.decode_us = 0;
    const HParams& h = m.hparams;
    const int32_t N = h.frame_len;
    // Rounds up to whole frames: 1000 samples with N = 80 become 1040. The 64-bit sum avoids
    // overflow near the int32_t limit.
    const int64_t padded = (int64_t{n_samples} + N - 1) / N * N;
    // Each encoder frame takes its own row of the position table.
    const int32_t frames = h.encoder_frames(padded);
    // Checked before any encoding, since the adapter would otherwise look up position rows past
    // the end of the table.
    if (frames > h.max_position_embeddings)
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "moonshine_streaming run: input too long — %d encoder frames exceed the %d rows of "
                    "adapter.pos_emb.weight (~%lld ms max). See taleverk_capabilities.max_audio_ms.",
                    frames, h.max_position_embeddings, static_cast<long long>(max_audio_ms(h)));
    std::vector<float> audio(samples, samples + n_samples);
    audio.resize(static_cast<size_t>(padded), 0.0f);
    int32_t T = 0;
    const bool dump = debug::dump_enabled();
    if (auto st = encode_window(s, m, audio.data(), static_cast<int32_t>(padded), s.enc_rows, T, dump)) return st;
    if (T < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    s.t_enc = T;
    if (auto st = run_adapter(s, m, s.enc_rows, T, 0, s.adapted, dump)) return st;
    // The order matters: the cache must have room for T frames before fill_cross_kv writes into
    // it, and resizing it afterwards would lose those rows.
    if (auto st = ensure_kv_cache(s, m, T)) return st;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    if (auto st = fill_cross_kv(s, m, s.adapted, T)) return st;
    if (auto st = decode(s, m, T, true, false)) {
        s.clear_result_fields();
        return st;
    }
    if (s.output_repetition) return TALEVERK_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TALEVERK_STATUS_OUTPUT_TRUNCATED;
    return TALEVERK_STATUS_OK;
}

// The table is built once on first use and lives until the program ends, so sessions can be
// created with a reference to it.
const taleverk_arch_ops& moonshine_streaming_ops() {
    static const taleverk_arch_ops ops{
        .name = "moonshine_streaming",
        .load = &load_model,
        .init_context = &init_session,
        .run = &run,
        .run_batch = &run_batch,
        .stream_check = &stream_check,
        .stream_begin = &stream_begin,
        .stream_feed = &stream_feed,
        .stream_finalize = &stream_finalize,
        .stream_reset = &stream_reset,
        .accepts_ext_kind = &accepts_ext_kind,
    };
    return ops;
}

}  // namespace tvk::moonshine_streaming
