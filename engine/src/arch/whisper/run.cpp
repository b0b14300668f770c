/*
 * Turns audio samples into text with a Whisper encoder and decoder, for one input or for a batch.
 * A single run computes mel features, then walks them window by window: encode, fill the
 * cross-attention cache, decode at rising temperatures until a pass is good enough, cut the tokens
 * into segments and move on. A batch decodes inputs of one window together on accelerators and
 * sends the rest through the single run. The graphs are built one after another in the session's
 * one compute context, so building a graph invalidates the tensors of the graph before it.
 * Anything needed later must first be copied to the host or to a tensor the session keeps, such as
 * the encoder output and the key/value cache.
 */
#include "run.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "debug.h"
#include "graph_memory.h"
#include "graphs.h"
#include "log.h"
#include "token_rules.h"
#include "tokenizer/prompt.h"
#include "batch.h"
#include "graph_threads.h"
#include "helped_product.h"

namespace tvk::whisper {
namespace {

// Marks forbidden tokens in the logits and closed columns in the half-precision masks of the step
// graphs. It is also the average of a pass that chose no token, so such a pass falls below any
// finite log-probability threshold.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// The closed value of the single-precision masks that mask_of builds. It is finite, unlike
// kNegInf, yet low enough that a softmax gives the column no weight.
constexpr float kMasked = -1e9f;
constexpr size_t kMiB = size_t{1} << 20;
// Upper bound on the tokens one pass may store. It also sizes the step graph and the batched
// cache, which must hold the decoder input plus this many positions unless the model's own limit
// is smaller.
constexpr int32_t kMaxSteps = 256;

// Indexes s.timers, where first holds the summed microseconds and second the number of scopes. The
// last eight entries split up the time that kPromptCpu and kStepCpu already cover, so adding them
// to a total would count that time twice.
enum Timer : size_t {
    kEncBuild, kEncAlloc, kEncCompute, kEncGet,
    kCrossBuild, kCrossAlloc, kCrossCompute,
    kPromptBuild, kPromptAlloc, kPromptCompute, kPromptGet, kPromptCpu,
    kStepBuild, kStepAlloc, kStepCompute, kStepGet, kStepCpu,
    kPromptSuppress, kPromptTs, kPromptSample, kPromptLogprob,
    kStepSuppress, kStepTs, kStepSample, kStepLogprob,
};

// A steady clock does not jump when the system time is changed, so the difference of two readings
// is never negative. The absolute value means nothing by itself.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds the lifetime of the scope to one timer.
class Timed {
public:
    Timed(WhisperSession& s, Timer t) : s_(s), t_(t), start_(now_us()) {}
    // The destructor also runs on an early return, so a step that fails still adds its time and
    // one count to the timer.
    ~Timed() {
        s_.timers[t_].first += now_us() - start_;
        s_.timers[t_].second += 1;
    }
    // A copy would run the destructor a second time and add the same span to the timer twice.
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    WhisperSession& s_;
    Timer t_;
    int64_t start_;
};

// Asks the caller's callback whether to stop, and without a callback the answer is no. A yes is
// also recorded in s.aborted, and nothing here clears that mark again. The callers turn the answer
// into TALEVERK_STATUS_ABORTED at points between graph computations, so a graph that is already
// running is finished first.
bool aborted(WhisperSession& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

// Timestamp tokens fill the half-open range from b to v. The callers pass ts_begin and the
// vocabulary size, so every id from the first timestamp to the end of the vocabulary counts as
// one.
bool is_ts(int32_t id, int32_t b, int32_t v) { return id >= b && id < v; }

// The session's scheduler, made to fit gf, then gf allocated on it.
taleverk_status alloc(WhisperSession& s, ggml_cgraph* gf) {
    const auto& backends = static_cast<const WhisperModel*>(s.model)->selection.backends;
    return GraphScheduler(s, backends).allocate(gf, "whisper run: ggml_backend_sched_new failed");
}

// Folds every ggml failure into one backend error, while code, when given, receives ggml's own
// status for the message. Callers test the result as a condition, which relies on the OK status
// being zero.
taleverk_status compute(WhisperSession& s, ggml_cgraph* gf, int* code = nullptr) {
    const ggml_status st = compute_graph(s.sched.get(), gf, s.n_threads);
    if (code != nullptr) *code = st;
    return st == GGML_STATUS_SUCCESS ? TALEVERK_STATUS_OK : TALEVERK_STATUS_BACKEND_ERROR;
}

// The byte count comes from the vector, not from the tensor, so the two must agree. The mask
// callers make sure of it by taking the width from the tensor's ne[0].
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Writes exactly sizeof v bytes, so the C++ type of the argument has to match the element type of
// the tensor. Token and position ids go in as int32_t, while kv_idx needs an explicit int64_t.
template <class T>
void set_one(ggml_tensor* t, T v) {
    ggml_backend_tensor_set(t, &v, 0, sizeof v);
}

// rows x width mask: 0 where the column is open for the row, else -1e9.
template <class Open>
std::vector<float> mask_of(int64_t width, int64_t rows, Open open) {
    // The rows lie one after another, which fits a tensor whose ne[0] is the column. With width 4,
    // two rows and the rule c <= r, the first row is 0, -1e9, -1e9, -1e9 and the second is 0, 0,
    // -1e9, -1e9.
    std::vector<float> m(static_cast<size_t>(width * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < width; ++c) m[static_cast<size_t>(r * width + c)] = open(r, c) ? 0.0f : kMasked;
    return m;
}

// The softmax probability of one token, computed over the finite logits only. The largest logit is
// subtracted first, so no exponential can overflow. For logits 2, 0 and -inf with id 1, the sum is
// 1 + 0.135 and the result is about 0.119. An id outside the logits, or logits with no finite
// value, gives 0.
float no_speech_probability(const std::vector<float>& l, int32_t id) {
    double m = -std::numeric_limits<double>::infinity();
    for (float x : l)
        if (std::isfinite(x)) m = std::max(m, static_cast<double>(x));
    if (!std::isfinite(m) || id < 0 || static_cast<size_t>(id) >= l.size()) return 0.0f;
    double sum = 0;
    for (float x : l)
        if (std::isfinite(x)) sum += std::exp(x - m);
    if (!(sum > 0)) return 0.0f;
    return static_cast<float>(std::exp(l[static_cast<size_t>(id)] - m) / sum);
}

std::string trim4(const std::string& s) {
    const char* ws = " \t\n\r";
    // Once a first character outside the set is found, a last one exists too, so the second search
    // cannot fail. In "  hi \n" the first is at 2 and the last at 3, which gives a length of 2.
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Everything one run keeps between windows.
struct RunState {
    // Holds references to the session, the model and its hyperparameters, so the state must not
    // outlive them. init_state has to run before the fields below are used.
    RunState(WhisperSession& session, const WhisperModel& model) : s(session), m(model), hp(model.hparams) {}

    WhisperSession& s;
    const WhisperModel& m;
    const WhisperHParams& hp;
    RunOptions opts;
    std::mt19937 rng;
    bool timestamps = false;
    int32_t eot = 50257, ts_begin = 0, no_speech_id = 0, V = 0;
    // A value of -1 means not resolved yet. The language comes from the run parameters or from
    // detect_language, and the task from resolve_task_and_language. Both stay at -1 for a model
    // without language detection, whose decoder input has no such tokens.
    int32_t lang_token = -1, task_token = -1;
    // True when the model can detect languages at all, not when a detection is pending. It
    // therefore also decides whether language and task tokens go into the decoder input and
    // whether translation is allowed.
    bool detecting = false;
    // prompt_a is the prompting context of later windows and prompt_b that of the first. They
    // differ only when a transcript prefix takes part of the first window's token budget.
    std::vector<int32_t> prefix, prompt_a, prompt_b;
    // Token lists of the segments decoded so far, oldest first. window_context joins them and
    // keeps the tail as context for the next window.
    std::vector<std::vector<int32_t>> history;
    // text_tokens become the full text. all_tokens start with the transcript prefix and become the
    // raw text that shows timestamps.
    std::vector<int32_t> text_tokens, all_tokens;
    // Set when the first window has been encoded. While it is negative finish_run reports a decode
    // time of zero, as happens when a run is aborted before its first window.
    int64_t decode_start_us = -1;
    int32_t kv_pad = 1;
    bool flash = true;
    bool reuse_step_graph = false;
};

// The part of the features that holds input rather than the padding to a
// whole window: no window starts in the padding and no segment ends past it.
struct InputSpan {
    int32_t frames = 0;
    int64_t end_ms = 0;
};

InputSpan input_span(const WhisperHParams& hp, int32_t n_samples, int32_t n_frames) {
    // Frames are rounded up, so a partly filled last hop still counts, and they are capped at the
    // frames that exist. For 16100 samples with a hop of 160 this gives 16259 / 160 = 101 frames
    // and an end at 16115 / 16 = 1007 ms. The 64-bit sums keep a very large sample count from
    // overflowing.
    const int64_t hop = hp.fe_hop_length > 0 ? hp.fe_hop_length : 160;
    const int64_t frames = (int64_t{n_samples} + hop - 1) / hop;
    return {static_cast<int32_t>(std::min<int64_t>(frames, n_frames)), (int64_t{n_samples} + 15) / 16};  // 16 per ms
}

// Only the kinds listed here take the reused step graph and the batched decoder. Any other kind
// builds a fresh graph for each token and runs a batch item by item.
bool accelerator(int32_t kind) {
    return kind == kKindMetal || kind == kKindVulkan || kind == kKindCuda || kind == kKindRocm || kind == kKindSycl ||
           kind == kKindGpu;
}

void init_state(RunState& r) {
    const WhisperModel& m = r.m;
    r.V = m.hparams.vocab_size;
    r.eot = end_of_text_id(m);
    // The special ids are derived from their place in the vocabulary: the no-speech token sits
    // directly before the no-timestamps token, and the timestamps start directly after it. A
    // no-timestamps id of 50363 gives 50362 and 50364.
    r.ts_begin = m.hparams.no_timestamps_token_id + 1;
    r.no_speech_id = m.hparams.no_timestamps_token_id - 1;
    r.detecting = m.capabilities.supports_language_detect != 0;
    r.flash = r.s.flash_decoder;
    const int32_t kind = m.selection.primary_kind;
    r.kv_pad = kind == kKindMetal && r.s.flash_decoder ? 32 : 1;
    // With tensor dumps enabled every step goes through one_token, whose graph carries the tensor
    // names the dump in decode_pass looks up.
    r.reuse_step_graph = !debug::dump_enabled() && accelerator(kind);
}

// The outcome of one decoding attempt. count and sum include the end-of-text token, which itself
// is not stored in tokens. The defaults describe an attempt that produced nothing, so its average
// fails any finite threshold.
struct Pass {
    std::vector<int32_t> tokens, text;
    double sum = 0;
    int32_t count = 0;
    bool ended = false;
    float temperature = 0, avg = kNegInf, ratio = 0;
};

// Ids outside the logits are skipped, so a suppression list that does not fit the vocabulary
// cannot write past the vector.
void suppress(std::vector<float>& l, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (id >= 0 && static_cast<size_t>(id) < l.size()) l[static_cast<size_t>(id)] = kNegInf;
}

// Rules, choice and log-probability of one token; times under the given timers.
int32_t choose(RunState& r, std::mt19937& rng, std::vector<float>& l, const std::vector<int32_t>& tokens, bool first,
               float temperature, Pass& pass) {
    // The order matters: suppression and timestamp rules first write into l, then the token is
    // chosen and scored on what is left. l is changed in place, so the caller must read new logits
    // before the next call. tokens must hold only the tokens of this pass, not the decoder input.
    const bool prompt = first;
    {
        Timed t(r.s, prompt ? kPromptSuppress : kStepSuppress);
        suppress(l, r.hp.suppress_tokens);
        // These ids are forbidden for the first token of a pass only. They usually stop a pass
        // from ending or opening with a blank before it has said anything.
        if (first) suppress(l, r.hp.begin_suppress_tokens);
    }
    {
        Timed t(r.s, prompt ? kPromptTs : kStepTs);
        apply_timestamp_rules(l, tokens, r.timestamps, r.hp.no_timestamps_token_id, r.ts_begin, r.V, r.eot,
                              r.opts.initial_ts_index);
    }
    int32_t id = 0;
    float lp = kNegInf;
    // The greedy choice does not use the generator, so a pass at temperature 0 leaves the random
    // sequence where it was for the passes after it.
    if (temperature <= 0.0f) {
        Timed t(r.s, prompt ? kPromptSample : kStepSample);
        id = choose_greedy(l, lp);
    } else {
        {
            Timed t(r.s, prompt ? kPromptSample : kStepSample);
            id = sample_token(l, rng, r.s.sampling_scratch, temperature);
        }
        Timed t(r.s, prompt ? kPromptLogprob : kStepLogprob);
        lp = token_logprob(l, id, temperature);
    }
    // The end-of-text token is counted as well. Two tokens at -0.2 and -0.4 followed by an end at
    // -0.3 give -0.9 / 3 = -0.3 as the average that the ladder compares.
    pass.count += 1;
    pass.sum += lp;
    return id;
}

// An explicit request wins. Otherwise the cache follows the query weights of the first decoder
// layer, but only full precision carries over; half-precision and quantized weights both lead to
// an F16 cache.
int32_t cache_type(const WhisperSession& s, const WhisperModel& m) {
    if (s.kv_type_request == 1) return GGML_TYPE_F32;
    if (s.kv_type_request == 2) return GGML_TYPE_F16;
    if (!m.weights.dec.empty() && m.weights.dec[0].self_q_w->type == GGML_TYPE_F32) return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

taleverk_status detect_language(RunState& r, int32_t t_enc, int32_t& token, std::string& code) {
    WhisperSession& s = r.s;
    const int32_t D = r.hp.dec_d_model;
    // The encoder output is copied to the host because this graph takes it as an input of its own.
    // It is read from s.enc_out, so encode_window must have run last for the same audio. The
    // decoder sees just the start token, uses no cache and leaves s.kv untouched.
    s.enc_out_host.resize(static_cast<size_t>(D) * t_enc);
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (!ensure_compute_context(s, 16 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    DecoderGraph g = build_decoder_graph(s.compute_ctx.get(), r.m.weights, r.hp, 1, t_enc, r.flash);
    if (g.graph == nullptr || g.logits_raw == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Marks the logits as an output, so the allocator does not hand their memory to another tensor
    // before they are read back.
    ggml_set_output(g.logits_raw);
    if (alloc(s, g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    set_one(g.token_ids, r.hp.decoder_start_token_id);
    set_f32(g.encoder_out, s.enc_out_host);
    // With a single input token the mask has one cell, and zero opens it.
    if (g.causal_mask != nullptr) set_one(g.causal_mask, 0.0f);
    if (compute(s, g.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    std::vector<float> l(static_cast<size_t>(r.V));
    ggml_backend_tensor_get(g.logits_raw, l.data(), 0, l.size() * sizeof(float));
    // Only language tokens compete, so a higher logit elsewhere in the vocabulary has no effect,
    // and the first of two equal scores wins. Ids outside the vocabulary are skipped. If none is
    // left, token keeps its value and the caller sees that the language is still unresolved.
    int best = -1;
    for (size_t i = 0; i < r.m.language_token_ids.size(); ++i) {
        const int32_t id = r.m.language_token_ids[i];
        if (id < 0 || id >= r.V) continue;
        if (best < 0 || l[static_cast<size_t>(id)] > l[static_cast<size_t>(r.m.language_token_ids[best])])
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        token = r.m.language_token_ids[static_cast<size_t>(best)];
        code = r.m.language_codes[static_cast<size_t>(best)];
    }
    return TALEVERK_STATUS_OK;
}

// Projects the encoder output of the window into the cross-attention keys and values in s.kv. This
// is done once per window, and every temperature pass over the window reads the same result. It
// needs s.enc_out from encode_window and a cache whose cross length is t_enc.
taleverk_status fill_cross(RunState& r, int32_t t_enc) {
    WhisperSession& s = r.s;
    CrossKvGraph g;
    {
        Timed t(s, kCrossBuild);
        if (!ensure_compute_context(s, 8 * kMiB))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
        g = build_cross_kv_graph(s.compute_ctx.get(), r.m.weights, r.hp, s.kv, s.enc_out.tensor, t_enc);
        if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    {
        Timed t(s, kCrossAlloc);
        if (alloc(s, g.graph)) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: alloc_graph failed (cross_kv)");
    }
    Timed t(s, kCrossCompute);
    quiesce_product_helpers();  // the last window's steps' helpers may still read the cache
    int code = 0;
    if (compute(s, g.graph, &code)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "whisper run: cross_kv compute failed (%d)", code);
    // Set only after the computation succeeded, so a failure does not mark the cache as filled.
    s.kv.cross_filled = true;
    return TALEVERK_STATUS_OK;
}

// Logits of the one new token at n_past through a fresh one-token graph.
taleverk_status one_token(RunState& r, int32_t id, int32_t n_past, int32_t t_enc, std::vector<float>& l) {
    // Used when the step graph is not reused. The graph is built again for each position, because
    // n_past is fixed into it. l must already have the size of the vocabulary, since its size sets
    // how much is read back.
    WhisperSession& s = r.s;
    DecoderGraph g;
    const uint32_t flags = kDecoderRawLogits | (r.flash ? kDecoderFlash : 0u);
    {
        Timed t(s, kStepBuild);
        if (!ensure_compute_context(s, 4 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        g = build_decoder_kv_graph(s.compute_ctx.get(), r.m.weights, r.hp, s.kv, 1, n_past, t_enc, r.kv_pad, flags);
        if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    {
        Timed t(s, kStepAlloc);
        if (alloc(s, g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        // The inputs can be written only after alloc, because the tensors of a freshly built graph
        // have no memory before it. The position tensor is found by name, so the name here must
        // match the one the graph builder gives it.
        set_one(g.token_ids, id);
        set_one(ggml_get_tensor(s.compute_ctx.get(), "dec.pos_ids"), n_past);
        if (g.causal_mask != nullptr)
            set_f32(g.causal_mask, mask_of(g.causal_mask->ne[0], 1, [&](int64_t, int64_t c) { return c <= n_past; }));
        if (g.cross_mask != nullptr)
            set_f32(g.cross_mask, mask_of(g.cross_mask->ne[0], 1, [&](int64_t, int64_t c) { return c < t_enc; }));
    }
    {
        Timed t(s, kStepCompute);
        if (compute(s, g.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    }
    Timed t(s, kStepGet);
    s.kv.n_filled = s.kv.n_used = n_past + 1;
    ggml_backend_tensor_get(g.out, l.data(), 0, l.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

// The step graph reused for every step of a pass (GPU backends).
struct ReusedStep {
    // Built once per pass by make_step_graph. The mask stays on the host between steps, and
    // reused_step opens one more column each time.
    StepGraph g;
    std::vector<ggml_fp16_t> mask;
};

taleverk_status make_step_graph(RunState& r, int32_t L, int32_t t_enc, ReusedStep& st) {
    WhisperSession& s = r.s;
    // Doubles from 256 until the input and kMaxSteps both fit, then cuts to the decoder's limit.
    // An input of 100 tokens needs 356, so the size becomes 512, and 448 for a model limited to
    // 448 positions. The graph thus covers every position a pass can reach and never has to grow
    // midway.
    int32_t max_n_kv = 256;
    while (max_n_kv < L + kMaxSteps) max_n_kv *= 2;
    max_n_kv = std::min(max_n_kv, r.hp.max_target_positions);
    {
        Timed t(s, kStepBuild);
        // This resets the context that holds the prompt graph, so decode_pass has to read the
        // prompt's logits and write its dumps before calling here.
        if (!ensure_compute_context(s, 8 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        st.g = build_step_graph(s.compute_ctx.get(), r.m.weights, r.hp, s.kv, max_n_kv, t_enc, r.flash);
        if (st.g.graph == nullptr || st.g.logits_raw == nullptr)
            return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: build_step_graph failed");
    }
    Timed t(s, kStepAlloc);
    if (alloc(s, st.g.graph)) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: sched_alloc_graph failed (step)");
    // Columns start closed and the first L are opened, as the prompt pass has already filled them
    // in the cache. The mask itself is uploaded by reused_step, while the cross mask does not
    // change during a pass and is written here only.
    st.mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(kNegInf));
    for (int32_t i = 0; i < std::min(L, max_n_kv); ++i) st.mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    if (st.g.cross_mask != nullptr)
        set_f32(st.g.cross_mask, mask_of(st.g.cross_mask->ne[0], 1, [&](int64_t, int64_t c) { return c < t_enc; }));
    return TALEVERK_STATUS_OK;
}

taleverk_status reused_step(RunState& r, ReusedStep& st, int32_t id, int32_t n_past, std::vector<float>& l) {
    WhisperSession& s = r.s;
    {
        Timed t(s, kStepAlloc);
        set_one(st.g.token_id, id);
        // The token, its position and its cache row all change from step to step, while the graph
        // stays the same. The row index is a 64-bit tensor, hence the cast.
        set_one(st.g.pos_id, n_past);
        set_one(st.g.kv_idx, static_cast<int64_t>(n_past));
        // The new token must be able to attend to itself, so its column is opened before the mask
        // is uploaded. Columns opened by earlier steps remain open in the host copy.
        if (n_past < st.g.max_n_kv) st.mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(st.g.self_mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
    }
    {
        Timed t(s, kStepCompute);
        if (compute(s, st.g.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    }
    Timed t(s, kStepGet);
    s.kv.n_filled = s.kv.n_used = n_past + 1;
    ggml_backend_tensor_get(st.g.logits_raw, l.data(), 0, l.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

void finish_run(RunState& r);

// One pass at temperature T over a window whose decoder input is `input`.
taleverk_status decode_pass(RunState& r, const std::vector<int32_t>& input, size_t sot_row, int32_t t_enc, float T,
                            bool first_pass, bool dump_pass, float& no_speech, Pass& pass) {
    WhisperSession& s = r.s;
    const auto L = static_cast<int32_t>(input.size());
    // Starts over at position 0 for each temperature. Only the self-attention part is forgotten;
    // the cross-attention part from fill_cross is still valid for this window and is not computed
    // again.
    s.kv.n_filled = s.kv.n_used = 0;
    pass = Pass{};
    pass.temperature = T;
    DecoderGraph g;
    const uint32_t flags = kDecoderRawLogits | (r.flash ? kDecoderFlash : 0u);
    {
        Timed t(s, kPromptBuild);
        if (!ensure_compute_context(s, 16 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        // The whole decoder input runs through one graph of L rows with no past, which fills L
        // cache positions at once and yields one row of logits per input token.
        g = build_decoder_kv_graph(s.compute_ctx.get(), r.m.weights, r.hp, s.kv, L, 0, t_enc, r.kv_pad, flags);
        if (g.graph == nullptr || g.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    {
        Timed t(s, kPromptAlloc);
        if (alloc(s, g.graph)) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: alloc_graph failed (prompt)");
        ggml_backend_tensor_set(g.token_ids, input.data(), 0, input.size() * sizeof(int32_t));
        std::vector<int32_t> pos(input.size());
        for (int32_t i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(ggml_get_tensor(s.compute_ctx.get(), "dec.pos_ids"), pos.data(), 0,
                                pos.size() * sizeof(int32_t));
        // Each row sees itself and the rows before it: in an input of three tokens, row 1 opens
        // columns 0 and 1. Padded columns beyond the input stay closed.
        if (g.causal_mask != nullptr)
            set_f32(g.causal_mask,
                    mask_of(g.causal_mask->ne[0], L, [&](int64_t row, int64_t c) { return c <= row && c < L; }));
        if (g.cross_mask != nullptr)
            set_f32(g.cross_mask, mask_of(g.cross_mask->ne[0], L, [&](int64_t, int64_t c) { return c < t_enc; }));
    }
    {
        Timed t(s, kPromptCompute);
        if (compute(s, g.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    }
    s.kv.n_filled = s.kv.n_used = L;
    const bool dump = dump_pass && debug::dump_enabled();
    // The dumps must happen here, while the prompt graph is still the current one in the context.
    // The first step builds another graph over it.
    if (dump) {
        const std::pair<ggml_tensor*, const char*> named[] = {
            {g.token_emb, "decoder.embedding"},        {g.pos_emb, "decoder.position_embedding"},
            {g.embed_sum, "decoder.embed_sum"},        {g.before_head, "decoder.output_before_head"},
            {g.logits_raw, "decoder.logits_raw"},      {g.logits, "decoder.logits"}};
        for (const auto& [t, source] : named)
            if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, source);
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            char name[64], source[64];
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            std::snprintf(source, sizeof source, "decoder.block%zu.out", i);
            debug::dump_tensor(name, g.blocks[i], source);
        }
    }
    std::vector<float> l(static_cast<size_t>(r.V));
    const int32_t no_ts = r.hp.no_timestamps_token_id;
    // Whether there is speech is judged from the row of the start-of-transcript token. Temperature
    // does not affect the raw logits, so the first pass computes it and later passes keep the
    // caller's value. The range check keeps the id one below no_ts inside the vocabulary.
    if (first_pass && no_ts >= 1 && no_ts <= r.V) {
        Timed t(s, kPromptGet);
        // Logits are stored one vocabulary per row, so the byte offset is the row times V times 4.
        // Row 3 with a vocabulary of 51865 starts at byte 622380.
        ggml_backend_tensor_get(g.out, l.data(), sot_row * l.size() * sizeof(float), l.size() * sizeof(float));
        no_speech = no_speech_probability(l, r.no_speech_id);
    }
    {
        Timed t(s, kPromptGet);
        // The last row predicts the first new token. This read overwrites the logits of the
        // start-of-transcript row, which are no longer needed.
        ggml_backend_tensor_get(g.out, l.data(), static_cast<size_t>(L - 1) * l.size() * sizeof(float),
                                l.size() * sizeof(float));
    }
    int32_t token;
    {
        Timed t(s, kPromptCpu);
        token = choose(r, r.rng, l, pass.tokens, true, T, pass);
    }
    ReusedStep reused;
    // Comes after the first token has been chosen, because building the step graph discards the
    // prompt graph.
    if (r.reuse_step_graph)
        if (taleverk_status st = make_step_graph(r, L, t_enc, reused)) return st;
    int32_t n_past = L;
    // Each turn handles the token chosen before it: stop if it ends the transcript, otherwise
    // store it, feed it and choose the next one. The end token is therefore never stored or fed.
    for (int32_t step = 0; step < kMaxSteps; ++step) {
        if (token == r.eot) {
            pass.ended = true;
            break;
        }
        if (aborted(s)) return TALEVERK_STATUS_ABORTED;
        append_pass_token(pass.tokens, pass.text, r.ts_begin, r.V, token);
        // The decoder has no position left for this token. It stays in the result but is not fed,
        // and ended stays false because the pass was cut off.
        if (n_past >= r.hp.max_target_positions) break;
        taleverk_status st = r.reuse_step_graph ? reused_step(r, reused, token, n_past, l)
                                                : one_token(r, token, n_past, t_enc, l);
        if (st) return st;
        ++n_past;
        if (dump && step == 19) {
            ggml_tensor* gen = ggml_get_tensor(s.compute_ctx.get(), r.reuse_step_graph ? "step.logits_raw" : "dec.logits_raw");
            if (gen != nullptr) debug::dump_tensor("dec.logits_raw.gen20", gen, "decoder.logits_raw.gen20");
        }
        Timed t(s, kStepCpu);
        token = choose(r, r.rng, l, pass.tokens, false, T, pass);
    }
    std::vector<int32_t> ratio_tokens = pass.tokens;
    // The compression ratio is taken over the end token too, but only if the pass really reached
    // it. run_batch does the same, so both routes judge a pass alike.
    if (pass.ended) ratio_tokens.push_back(r.eot);
    pass.ratio = compression_ratio(ratio_tokens, r.V);
    pass.avg = pass.count > 0 ? static_cast<float>(pass.sum / pass.count) : kNegInf;
    return TALEVERK_STATUS_OK;
}

// The context before the start-of-transcript token of one window.
std::vector<int32_t> window_context(const RunState& r, bool first, bool conditioned) {
    // Returns the tokens placed before the start-of-transcript token. An empty result means the
    // window is decoded without context, which is also what happens when the model has no
    // start-of-previous token.
    const std::vector<int32_t>& w = first ? r.prompt_b : r.prompt_a;
    const taleverk_whisper_run_ext& e = r.opts.ext;
    std::vector<int32_t> ctx;
    if (conditioned && !r.history.empty() && r.opts.prev_id >= 0) {
        ctx.push_back(r.opts.prev_id);
        // In the all-segments mode the prompt is repeated before the history in each window. The
        // token budget below applies to the history alone.
        if (e.prompt_condition == TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS) ctx.insert(ctx.end(), w.begin(), w.end());
        std::vector<int32_t> joined;
        for (const auto& entry : r.history) {
            // Drops the last token of a list that ends in two timestamps. A list of start, text,
            // end, end has four entries, and the third is a timestamp, so three are kept.
            size_t n = entry.size();
            if (n >= 3 && is_ts(entry[n - 2], r.ts_begin, r.V)) --n;
            joined.insert(joined.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Keeps the newest tokens: of 300 joined tokens with a budget of 223, the oldest 77 go.
        // The lower bound of zero matters because a negative budget would become a huge size_t.
        const size_t keep = std::min(joined.size(), static_cast<size_t>(std::max(r.opts.context_budget, 0)));
        ctx.insert(ctx.end(), joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
    } else if (!w.empty() && r.opts.prev_id >= 0 &&
               (first || e.prompt_condition == TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS)) {
        ctx.push_back(r.opts.prev_id);
        ctx.insert(ctx.end(), w.begin(), w.end());
    }
    return ctx;
}

taleverk_status decode_windows(RunState& r, int32_t n_frames, InputSpan held) {
    WhisperSession& s = r.s;
    const WhisperHParams& hp = r.hp;
    // Windows are counted in feature frames of 10 ms, so the fallback of 3000 frames is 30
    // seconds.
    const int32_t window = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
    const int32_t n_mels = hp.num_mel_bins;
    const taleverk_whisper_run_ext& e = r.opts.ext;
    bool conditioned = e.condition_on_prev_tokens != 0;
    std::vector<float> feats;
    // seek moves at the end of the body by an amount that depends on the decoded timestamps. The
    // limit is the input's own frames, so no window starts in the padding.
    for (int32_t seek = 0; seek < held.frames;) {
        // An abort still publishes what the finished windows produced: finish_run builds the texts
        // from their tokens, and the status tells the caller that the result is partial. Other
        // errors return without that step.
        if (aborted(s)) {
            finish_run(r);
            return TALEVERK_STATUS_ABORTED;
        }
        ++s.n_windows;
        const bool first = seek == 0;
        const int32_t F = std::min(window, n_frames - seek);
        // The buffer is cleared for each window because the last one may hold fewer frames than
        // the encoder takes. The rest of it is then silence-like zeros and not frames of the
        // window before.
        feats.assign(static_cast<size_t>(window) * n_mels, 0.0f);
        std::copy(s.mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
                  s.mel.begin() + static_cast<std::ptrdiff_t>(seek + F) * n_mels, feats.begin());
        int32_t t_enc = 0;
        const int64_t enc_start = now_us();
        if (taleverk_status st = encode_window(s, r.m, feats.data(), n_mels, window, first, t_enc)) return st;
        // Only the first window's encoding counts as encode time. The decode time starts right
        // after it and runs to the end, so it includes language detection and the encoding of
        // later windows.
        if (first) {
            s.encode_us = now_us() - enc_start;
            r.decode_start_us = now_us();
        }
        // Detection runs on the first window at most, and its token is used for the rest of the
        // run. It is skipped when the caller named a language.
        if (first && r.detecting && r.lang_token < 0 && !r.m.language_token_ids.empty())
            if (taleverk_status st = detect_language(r, t_enc, r.lang_token, s.detected_language)) return st;
        if (r.detecting && r.lang_token < 0)
            return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");

        std::vector<int32_t> input = window_context(r, first, conditioned);
        // The index of the start token is also the row of the prompt logits from which decode_pass
        // reads the no-speech probability, so it is taken before the token is added.
        const size_t sot_row = input.size();
        input.push_back(hp.decoder_start_token_id);
        if (r.detecting) {
            input.push_back(r.lang_token);
            input.push_back(r.task_token);
        }
        if (!r.timestamps) input.push_back(hp.no_timestamps_token_id);
        // The transcript prefix belongs to the start of the audio, so later windows do not repeat
        // it. It follows the control tokens, which makes the decoder continue from it.
        if (first) input.insert(input.end(), r.prefix.begin(), r.prefix.end());
        const auto L = static_cast<int32_t>(input.size());
        // Equality is refused as well, because at least one position must be left for a generated
        // token.
        if (L >= hp.max_target_positions)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld", L,
                        static_cast<long long>(hp.max_target_positions));

        KvCache& kv = s.kv;
        // The cache is kept from window to window and from run to run as long as its shape fits. A
        // cache left by a batched call with several rows does not fit and is replaced.
        if (!(kv.buffer && kv.n_batch == 1 && kv.n_ctx == hp.max_target_positions && kv.cross_len == t_enc)) {
            kv_cache_free(kv);
            if (!kv_cache_init(kv, r.m.backend, hp.max_target_positions, t_enc, hp.dec_n_layers, hp.dec_d_model,
                               cache_type(s, r.m)))
                return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: KV cache init failed");
        }
        // Needed for every window, even when the cache was kept, since its cross-attention part
        // still describes the previous audio.
        if (taleverk_status st = fill_cross(r, t_enc)) return st;

        Pass pass;
        float no_speech = 0.0f;
        bool dropped = false;
        int32_t rung = 0;
        // Tries the temperatures in order until a pass is accepted or the window is judged silent.
        // If all of them fail the thresholds, the last pass is used as it is.
        for (size_t j = 0; j < r.opts.temperatures.size(); ++j) {
            rung = static_cast<int32_t>(j);
            taleverk_status st =
                decode_pass(r, input, sot_row, t_enc, r.opts.temperatures[j], j == 0, first && j == 0, no_speech, pass);
            if (st == TALEVERK_STATUS_ABORTED) {
                finish_run(r);
                return st;
            }
            if (st) return st;
            // Low confidence together with a high no-speech probability means silence, so retrying
            // is pointless. With thresholds of -1.0 and 0.6, an average of -1.2 and a probability
            // of 0.7 drop the window; at 0.3 the next temperature is tried instead.
            if (pass.avg < e.logprob_thold && no_speech > e.no_speech_thold) {
                dropped = true;
                break;
            }
            // A very repetitive text compresses well, so a high ratio points to a decoding loop
            // and rejects a pass that is otherwise confident.
            if (pass.avg >= e.logprob_thold && pass.ratio <= e.compression_ratio_thold) break;
        }
        // The tokens go, but the scores and temperature remain in pass, so the trace below still
        // shows why the window was skipped.
        if (dropped) pass.tokens.clear(), pass.text.clear();

        taleverk_whisper_chunk_trace trace;
        taleverk_whisper_chunk_trace_init(&trace);
        trace.t0_ms = int64_t{seek} * 10;
        trace.t1_ms = int64_t{seek + F} * 10;
        trace.temperature = pass.temperature;
        trace.compression_ratio = pass.ratio;
        trace.avg_logprob = pass.avg;
        trace.no_speech_prob = no_speech;
        trace.skipped = dropped ? 1 : 0;
        trace.fallback_index = rung;
        s.trace.push_back(trace);

        // A window that needed a temperature of 0.5 or more is a poor guide for the next one, so
        // the next window gets no history. The lists themselves are kept and are used again after
        // a window that passed at a lower temperature.
        conditioned = pass.temperature < 0.5f && e.condition_on_prev_tokens != 0;
        WindowSegments w =
            build_segments(pass.tokens, r.m.vocab, int64_t{seek} * 10, F, r.timestamps, r.ts_begin, r.V, held.end_ms);
        s.segments.insert(s.segments.end(), w.segments.begin(), w.segments.end());
        // A dropped window adds nothing to the history, so later windows are not conditioned on
        // silence.
        if (!dropped)
            for (auto& list : w.token_lists) r.history.push_back(std::move(list));
        r.text_tokens.insert(r.text_tokens.end(), pass.text.begin(), pass.text.end());
        r.all_tokens.insert(r.all_tokens.end(), pass.tokens.begin(), pass.tokens.end());
        // Continues where the decoded timestamps ended, or after the whole window if they give no
        // position or the window was dropped. An advance of 2400 in a window of 3000 makes the
        // next one overlap it by 600 frames. F is at least 1, so the loop always moves forward.
        seek += w.advance >= 1 && !dropped ? w.advance : F;
    }
    finish_run(r);
    return TALEVERK_STATUS_OK;
}

void perf_trace(const WhisperSession& s) {
    if (!env_flag("TALEVERK_PERF_DEBUG")) return;
    auto ms = [&](Timer t) { return static_cast<double>(s.timers[t].first) / 1000.0; };
    auto n = [&](Timer t) { return s.timers[t].second; };
    // Microseconds per scope, where ms gives milliseconds in total. A timer that never ran yields
    // 0 instead of dividing by zero.
    auto avg = [&](Timer t) { return n(t) > 0 ? static_cast<double>(s.timers[t].first) / n(t) : 0.0; };
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.n_windows,
        n(kEncCompute), n(kCrossCompute), n(kPromptCompute), n(kStepCompute));
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
        ms(kEncBuild) + ms(kEncAlloc) + ms(kEncCompute) + ms(kEncGet), ms(kEncBuild), ms(kEncAlloc), ms(kEncCompute),
        ms(kEncGet));
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
        ms(kCrossBuild) + ms(kCrossAlloc) + ms(kCrossCompute), ms(kCrossBuild), ms(kCrossAlloc), ms(kCrossCompute));
    log(TALEVERK_LOG_DEBUG,
        "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
        ms(kPromptBuild) + ms(kPromptAlloc) + ms(kPromptCompute) + ms(kPromptGet) + ms(kPromptCpu), ms(kPromptBuild),
        ms(kPromptAlloc), ms(kPromptCompute), ms(kPromptGet), ms(kPromptCpu));
    log(TALEVERK_LOG_DEBUG,
        "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
        ms(kStepBuild) + ms(kStepAlloc) + ms(kStepCompute) + ms(kStepGet) + ms(kStepCpu), ms(kStepBuild),
        ms(kStepAlloc), ms(kStepCompute), ms(kStepGet), ms(kStepCpu));
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
        avg(kStepBuild), avg(kStepAlloc), avg(kStepCompute), avg(kStepGet), avg(kStepCpu));
    const char* v = getenv_nonempty("TALEVERK_PERF_DEBUG");
    const std::string value = v != nullptr ? v : "";
    // The split of the processor time is printed only when the variable's value contains "cpu" or
    // "all". Any other value that enables the flag stops after the summary.
    if (value.find("cpu") == std::string::npos && value.find("all") == std::string::npos) return;
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
        ms(kPromptSuppress), ms(kPromptTs), ms(kPromptSample), ms(kPromptLogprob));
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
        ms(kStepSuppress), ms(kStepTs), ms(kStepSample), ms(kStepLogprob));
    log(TALEVERK_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
        avg(kStepSuppress), avg(kStepTs), avg(kStepSample), avg(kStepLogprob));
}

// Publishes the state collected in RunState as the session's result. decode_windows calls it once,
// after the last window or on an abort, and not on other errors, so has_result stays unset by a
// run that failed.
void finish_run(RunState& r) {
    WhisperSession& s = r.s;
    s.decode_us = r.decode_start_us >= 0 ? now_us() - r.decode_start_us : 0;
    s.full_text = trim4(r.m.vocab.decode(r.text_tokens));
    // Without timestamps the whole text becomes a single segment, whose times keep their defaults.
    if (!r.timestamps) {
        SegmentEntry seg;
        seg.text = s.full_text;
        s.segments.push_back(std::move(seg));
    }
    // all_tokens begin with the transcript prefix, so the raw text contains it, while full_text
    // above is made from generated tokens only.
    s.raw_text = raw_text_with_timestamps(r.m.vocab, r.all_tokens, r.ts_begin);
    s.returned_timestamp_kind = r.timestamps ? TALEVERK_TIMESTAMPS_SEGMENT : TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
    perf_trace(s);
}

// Task, language and timestamp mode from the run parameters.
taleverk_status resolve_task_and_language(RunState& r, const taleverk_run_params& p) {
    const WhisperModel& m = r.m;
    if (p.timestamps == TALEVERK_TIMESTAMPS_WORD) return TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS;
    const bool prefix_given = p.prefix != nullptr && p.prefix[0] != '\0';
    // The automatic mode means segment timestamps, except when a transcript prefix is given. An
    // explicit request for segment timestamps holds even with a prefix.
    r.timestamps = p.timestamps == TALEVERK_TIMESTAMPS_SEGMENT || (p.timestamps == TALEVERK_TIMESTAMPS_AUTO && !prefix_given);
    // Relies on init_state having set detecting. A model that cannot detect languages has no task
    // token, so it can transcribe but not translate.
    if (r.detecting) {
        r.task_token = p.task == TALEVERK_TASK_TRANSLATE ? r.hp.translate_token_id : r.hp.taleverk_token_id;
        if (r.task_token < 0) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    } else if (p.task == TALEVERK_TASK_TRANSLATE) {
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                    "whisper run: this model does not support translate (non-multilingual variant)");
    }
    if (p.language != nullptr && p.language[0] != '\0') {
        const std::string code = p.language;
        if (r.detecting) {
            const auto it = std::find(m.language_codes.begin(), m.language_codes.end(), code);
            const size_t i = static_cast<size_t>(it - m.language_codes.begin());
            // The two tables are parallel, but the token table may be shorter or hold a negative
            // id for a language without a token. The end check comes first, and either case is
            // reported as an unknown language.
            if (it == m.language_codes.end() || i >= m.language_token_ids.size() || m.language_token_ids[i] < 0)
                return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                            "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                            code.c_str());
            r.lang_token = m.language_token_ids[i];
        } else if (code != "en") {
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        code.c_str());
        }
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status features(WhisperSession& s, const WhisperModel& m, const float* samples, int32_t n, int32_t& n_frames) {
    const WhisperHParams& hp = m.hparams;
    const int32_t window = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
    const int32_t per_window = hp.n_samples > 0 ? hp.n_samples : 480000;
    // Input of up to one window is padded with zeros to exactly one window. Longer input goes to
    // the frontend as it is, and decode_windows pads its last window with zero features instead.
    const bool short_form = n <= per_window;
    std::vector<float> padded;
    if (short_form) {
        padded.assign(static_cast<size_t>(per_window), 0.0f);
        std::copy(samples, samples + n, padded.begin());
        samples = padded.data();
        n = per_window;
    }
    std::vector<float> feats;
    int32_t bins = 0, frames = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n), feats, bins, frames); st != 0)
        return fail(static_cast<taleverk_status>(st), "whisper run: MelFrontend::compute failed (%d)", st);
    if (bins != hp.num_mel_bins)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: mel n_mels %d != expected %d", bins, hp.num_mel_bins);
    // A padded input must fill the encoder's window exactly. Another count means that the hop,
    // sample count and window length in the model do not agree.
    if (short_form && frames != window)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames,
                    window);
    // The frontend returns all frames of one mel bin together, while the encoder input needs all
    // bins of one frame together. With 80 bins and 3000 frames, bin 5 of frame 2 moves from index
    // 15002 to 165. This layout lets a window be copied as one block.
    s.mel.resize(static_cast<size_t>(bins) * frames);
    for (int32_t f = 0; f < frames; ++f)
        for (int32_t b = 0; b < bins; ++b)
            s.mel[static_cast<size_t>(f) * bins + b] = feats[static_cast<size_t>(b) * frames + f];
    n_frames = frames;
    return frames > 0 ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

bool ensure_compute_context(WhisperSession& s, size_t bytes) {
    if (s.compute_ctx && s.compute_capacity >= bytes) {
        // The context is emptied, not only kept. All tensors and graphs built in it before this
        // call are gone, and pointers to them must not be used any more.
        ggml_reset(s.compute_ctx.get());
        return true;
    }
    // The smaller context is released before the larger one is made, so both do not exist at once.
    // The capacity is zeroed first, so after a failure the next call tries again.
    s.compute_ctx.reset();
    s.compute_capacity = 0;
    s.compute_ctx.reset(graph_context(bytes));
    if (!s.compute_ctx) return false;
    s.compute_capacity = bytes;
    return true;
}

taleverk_status encode_window(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool first, int32_t& t_enc) {
    EncoderGraph g;
    {
        Timed t(s, kEncBuild);
        if (!ensure_compute_context(s, 8 * kMiB))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (encoder) failed");
        g = build_encoder_graph(s.compute_ctx.get(), m.weights, m.hparams, n_frames, s.flash_encoder);
        if (g.graph == nullptr || g.mel == nullptr || g.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        // The kept output tensor is made again only when the encoder's width or length changes,
        // which does not happen between windows of equal size.
        if (s.enc_out.tensor == nullptr || s.enc_out.d != g.out->ne[0] || s.enc_out.t_enc != g.out->ne[1])
            if (!enc_out_init(s.enc_out, m.backend, static_cast<int32_t>(g.out->ne[0]), static_cast<int32_t>(g.out->ne[1])))
                return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: enc_out_init failed");
        // Copies the result into a tensor owned by the session as part of the graph itself. g.out
        // belongs to the compute context and would be lost as soon as the cross-attention or
        // decoder graph is built.
        ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx.get(), g.out, s.enc_out.tensor));
    }
    {
        Timed t(s, kEncAlloc);
        if (alloc(s, g.graph))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        // Reads a full window of n_frames times n_mels floats, so the caller has to pad a short
        // window before calling.
        ggml_backend_tensor_set(g.mel, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
    }
    {
        Timed t(s, kEncCompute);
        int code = 0;
        if (compute(s, g.graph, &code))
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "whisper run: encoder graph compute failed (%d)", code);
    }
    // Dumps cover one window only. run_batch passes false for first, but it does not reach the
    // encoder while dumps are enabled.
    if (first && debug::dump_enabled()) {
        debug::dump_tensor("enc.mel.in", g.mel, "encoder.mel");
        debug::dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
        debug::dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
        debug::dump_tensor("enc.pos_emb", g.pos, "encoder.pos_emb");
        debug::dump_tensor("enc.embed.out", g.embed, "encoder.embed");
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            char name[64], source[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            std::snprintf(source, sizeof source, "encoder.block%zu.out", i);
            debug::dump_tensor(name, g.blocks[i], source);
        }
        debug::dump_tensor("enc.final", g.out, "encoder.final");
    }
    t_enc = static_cast<int32_t>(g.out->ne[1]);
    s.t_enc = t_enc;
    return TALEVERK_STATUS_OK;
}

taleverk_status build_prompt(const taleverk_run_params* p, int32_t prev_id, const WhisperModel& m, int32_t eot,
                             const std::vector<int32_t>& initial_prompt, int32_t budget, std::vector<int32_t>& out) {
    out.clear();
    // A vocabulary or a text prompt in the run parameters replaces the initial prompt of the
    // Whisper options; the two are not combined.
    const bool generic = p != nullptr && (p->n_vocabulary >= 1 || (p->prompt != nullptr && p->prompt[0] != '\0'));
    if (!generic) {
        // Keeps the end of the initial prompt when it exceeds the budget, as the newest words
        // matter most to what follows. A budget that the prefix has pushed below zero counts as
        // zero.
        const size_t keep = std::min(initial_prompt.size(), static_cast<size_t>(std::max(budget, 0)));
        out.assign(initial_prompt.end() - static_cast<std::ptrdiff_t>(keep), initial_prompt.end());
        return TALEVERK_STATUS_OK;
    }
    // The prompt has to follow the start-of-previous token, so it cannot be used without one. The
    // initial-prompt path above does not report this.
    if (prev_id < 0) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
    std::string context;
    if (p->prompt != nullptr) {
        const std::string t = trim_whitespace(p->prompt);
        // The tokenizer treats a word with a leading space as the start of a new word, so the
        // trimmed text gets exactly one. A prompt of blanks leaves the context empty.
        if (!t.empty()) context = " " + t;
    }
    PromptTokens pt;
    if (taleverk_status st = build_prompt_tokens(m.vocab, collect_vocabulary_terms(p), TermJoin{" Glossary: ", ", ", ""},
                                                 context, budget, "whisper run", pt))
        return st;
    out = pt.vocab_tokens;
    out.insert(out.end(), pt.context_tokens.begin(), pt.context_tokens.end());
    // Ids from end-of-text upwards are control tokens. Letting one in through the prompt could end
    // or redirect the decoding, so the whole prompt is refused.
    for (int32_t id : out)
        if (id >= eot) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: prompting text encodes to special token id %d", id);
    return TALEVERK_STATUS_OK;
}

taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples, const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<WhisperSession&>(*session);
    const auto& m = static_cast<const WhisperModel&>(*s.model);
    if (m.backend == nullptr || m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (aborted(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.timers = {};
    s.n_windows = 0;
    const int64_t start = now_us();
    if (!m.frontend) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    int32_t n_frames = 0;
    if (taleverk_status st = features(s, m, samples, n_samples, n_frames)) return st;
    s.mel_us = now_us() - start;

    taleverk_run_params defaults;
    taleverk_run_params_init(&defaults);
    // A null params pointer selects the defaults, so the code below reads p without further
    // checks.
    const taleverk_run_params& p = params != nullptr ? *params : defaults;
    RunState r(s, m);
    init_state(r);
    if (taleverk_status st = resolve_task_and_language(r, p)) return st;
    // Old results are cleared only after the features, task and language are accepted, so a
    // rejected language leaves them in place. s.mel is already filled at this point and read later
    // by decode_windows, so clearing must not touch it.
    s.clear_results();
    s.trace.clear();

    taleverk_whisper_run_ext ext;
    if (taleverk_status st = effective_ext(&p, ext)) return st;
    r.rng = make_generator(ext.seed);
    if (taleverk_status st = prepare_run_options(m, ext, r.opts)) return st;
    if (taleverk_status st = encode_prefix(m, p.prefix, r.prefix)) return st;
    // The prefix is part of the transcript, so it has to appear at the start of the raw text
    // although it is not generated.
    r.all_tokens = r.prefix;
    if (taleverk_status st = build_prompt(&p, r.opts.prev_id, m, r.eot, r.opts.initial_prompt, r.opts.context_budget, r.prompt_a))
        return st;
    r.prompt_b = r.prompt_a;
    // In the first window the prefix shares the budget with the prompt: a budget of 223 and a
    // prefix of 20 tokens leave 203 for the prompt.
    if (!r.prefix.empty())
        if (taleverk_status st = build_prompt(&p, r.opts.prev_id, m, r.eot, r.opts.initial_prompt,
                                              r.opts.context_budget - static_cast<int32_t>(r.prefix.size()), r.prompt_b))
            return st;
    // In this mode the prompt enters the history as its oldest entry. It helps the first windows
    // and is pushed out of the budget as decoded text accumulates.
    if (ext.prompt_condition == TALEVERK_WHISPER_PROMPT_FIRST_WINDOW && !r.prompt_b.empty()) r.history.push_back(r.prompt_b);
    // n_samples is still the count the caller gave, since features pads its own copy. That is what
    // separates input from padding here.
    return decode_windows(r, n_frames, input_span(m.hparams, n_samples, n_frames));
}

namespace {

// One item of a batch on the shared decoder.
struct BatchItem {
    // Every item starts as batched. One that does not suit the shared decoder is moved to the
    // serial route instead of failing the call, and an invalid item gets its record at once.
    enum Route { kInvalid, kSerial, kBatched } route = kBatched;
    std::vector<float> mel;
    std::vector<float> enc;
    int32_t t_enc = 0;
    int32_t lang_token = -1;
    std::string lang_code;
    std::vector<int32_t> input;
    // pass is the attempt in progress and is reset for each temperature, even for items already
    // accepted. last keeps the attempt that counts, and the record is made from it.
    Pass pass, last;
    bool done = false;
    int32_t token = 0;
    float no_speech = 0.0f;
    // Each item draws from its own generator, so its sampled tokens do not depend on how many
    // tokens the others needed.
    std::mt19937 rng;
    bool has_record = false;
    BatchItemResult record;
};

// The batched step graph with its host mask, rebuilt as it grows.
struct BatchStep {
    StepGraph g;
    int32_t length = 0;
    std::vector<ggml_fp16_t> mask;   // n rows of length
    std::vector<ggml_fp16_t> cross;  // n rows of T_enc max
};

taleverk_status build_batch_step(RunState& r, BatchStep& st, int32_t length, int32_t t_max, int32_t n, int32_t open_to) {
    // Replaces the step graph but leaves the cache alone, so it may be called in the middle of a
    // pass. open_to tells how many cache columns are already filled and must be visible in the new
    // mask.
    WhisperSession& s = r.s;
    if (!ensure_compute_context(s, 32 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    st.g = build_step_graph_batched(s.compute_ctx.get(), r.m.weights, r.hp, s.kv, length, t_max, n, r.flash ? 1u : 0u);
    if (st.g.graph == nullptr || st.g.logits_raw == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (alloc(s, st.g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    st.length = length;
    st.mask.assign(static_cast<size_t>(length) * n, ggml_fp32_to_fp16(kNegInf));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < std::min(open_to, length); ++j)
            st.mask[static_cast<size_t>(i) * length + j] = ggml_fp32_to_fp16(0.0f);
    // A new graph has new input tensors, so the cross mask is uploaded again from its host copy.
    // The self mask follows in batch_step before each computation.
    ggml_backend_tensor_set(st.g.cross_mask, st.cross.data(), 0, st.cross.size() * sizeof(ggml_fp16_t));
    return TALEVERK_STATUS_OK;
}

// Feeds one token per item at position p and reads every item's logits.
taleverk_status batch_step(RunState& r, BatchStep& st, const std::vector<int32_t>& tokens, int32_t p, int32_t window,
                           int32_t t_max, std::vector<float>& logits) {
    const auto n = static_cast<int32_t>(tokens.size());
    // Grows by doubling, capped at the cache window. A graph of length 64 reached at position 64
    // becomes 128, and one of 256 reached at 256 becomes 448 when the window is 448. Short
    // transcripts thus run on a small graph, and the rows keep their p earlier columns open.
    if (p >= st.length) {
        int32_t length = st.length;
        while (length <= p) length *= 2;
        if (taleverk_status e = build_batch_step(r, st, std::min(length, window), t_max, n, p)) return e;
    }
    // All rows share one position, so the column is opened for finished and unused rows too. The
    // stride is read after a possible rebuild, since that changes the row length.
    for (int32_t i = 0; i < n; ++i) st.mask[static_cast<size_t>(i) * st.length + p] = ggml_fp32_to_fp16(0.0f);
    const std::vector<int32_t> pos(static_cast<size_t>(n), p);
    const std::vector<int64_t> rows(static_cast<size_t>(n), p);
    ggml_backend_tensor_set(st.g.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(st.g.pos_id, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(st.g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(st.g.self_mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
    if (compute(r.s, st.g.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    logits.resize(static_cast<size_t>(r.V) * n);
    ggml_backend_tensor_get(st.g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

// One rung of the ladder for every open item; positions from 0.
taleverk_status decode_tier(RunState& r, std::vector<BatchItem>& items, BatchStep& st, float T, bool first_tier,
                            int32_t t, size_t sot_row, int32_t window, int32_t t_max) {
    const auto n = static_cast<int32_t>(items.size());
    // Closing every column makes the new pass blind to what the previous temperature left in the
    // cache, so the cache need not be cleared. The graph keeps the length it has grown to.
    std::fill(st.mask.begin(), st.mask.end(), ggml_fp32_to_fp16(kNegInf));
    for (BatchItem& it : items) {
        it.pass = Pass{};
        it.pass.temperature = T;
        // Serial and invalid items keep their row, so a row number is always the item index, but
        // they count as finished from the start.
        if (it.route != BatchItem::kBatched) it.done = true;
    }
    std::vector<int32_t> tokens(static_cast<size_t>(n));
    std::vector<float> logits;
    // Returns a copy, because choose overwrites the logits it works on.
    auto row = [&](int32_t i) {
        return std::vector<float>(logits.begin() + static_cast<std::ptrdiff_t>(i) * r.V,
                                  logits.begin() + static_cast<std::ptrdiff_t>(i + 1) * r.V);
    };
    // The decoder input is fed one position at a time to all rows together. This works because the
    // batched inputs all have the same length t. Rows without input receive end-of-text as a
    // filler.
    for (int32_t j = 0; j < t; ++j) {
        if (aborted(r.s)) return TALEVERK_STATUS_ABORTED;
        for (int32_t i = 0; i < n; ++i)
            tokens[static_cast<size_t>(i)] = items[static_cast<size_t>(i)].route == BatchItem::kBatched
                                                 ? items[static_cast<size_t>(i)].input[static_cast<size_t>(j)]
                                                 : r.eot;
        if (taleverk_status e = batch_step(r, st, tokens, j, window, t_max, logits)) return e;
        // The logits at this position belong to the start-of-transcript token. As in decode_pass,
        // only the first temperature computes the probability.
        if (first_tier && static_cast<size_t>(j) == sot_row && r.no_speech_id >= 0 && r.no_speech_id < r.V)
            for (int32_t i = 0; i < n; ++i)
                if (items[static_cast<size_t>(i)].route == BatchItem::kBatched)
                    items[static_cast<size_t>(i)].no_speech = no_speech_probability(row(i), r.no_speech_id);
    }
    auto take = [&](int32_t i, bool first) {
        BatchItem& it = items[static_cast<size_t>(i)];
        std::vector<float> l = row(i);
        it.token = choose(r, it.rng, l, it.pass.tokens, first, T, it.pass);
        if (it.token == r.eot) {
            it.done = true;
            it.pass.ended = true;
        } else {
            append_pass_token(it.pass.tokens, it.pass.text, r.ts_begin, r.V, it.token);
        }
    };
    // The logits left by the last prompt position choose the first token of every open item. Items
    // accepted at an earlier temperature are not touched.
    for (int32_t i = 0; i < n; ++i)
        if (!items[static_cast<size_t>(i)].done) take(i, true);
    // The first token is already chosen, so 255 more turns reach kMaxSteps. With t = 4, k runs
    // from 4 to 258, which makes 256 tokens in all.
    for (int32_t k = t; k < t + kMaxSteps - 1; ++k) {
        if (aborted(r.s)) return TALEVERK_STATUS_ABORTED;
        if (std::all_of(items.begin(), items.end(), [](const BatchItem& it) { return it.done; }) || k >= window) break;
        // Finished rows are fed a filler, as the graph has a fixed number of rows. Their logits
        // are ignored.
        for (int32_t i = 0; i < n; ++i)
            tokens[static_cast<size_t>(i)] = items[static_cast<size_t>(i)].done ? r.eot : items[static_cast<size_t>(i)].token;
        if (taleverk_status e = batch_step(r, st, tokens, k, window, t_max, logits)) return e;
        for (int32_t i = 0; i < n; ++i)
            if (!items[static_cast<size_t>(i)].done) take(i, false);
    }
    return TALEVERK_STATUS_OK;
}

// One item of the serial route: its snapshot on success; on any failure,
// a mid-run abort included, an empty record with the status.
BatchItemResult transcribe_item(taleverk_session* session, const float* samples, int32_t count,
                                const taleverk_run_params* params) {
    BatchItemResult rec;
    rec.status = TALEVERK_STATUS_INVALID_ARGUMENT;
    if (samples == nullptr || count <= 0) return rec;
    auto& s = static_cast<WhisperSession&>(*session);
    // run clears old results only after several checks of its own, so an early failure would
    // otherwise leave the previous item's result in the session.
    s.clear_results();
    const taleverk_status st = run(session, samples, count, params);
    if (st == TALEVERK_STATUS_OK) return snapshot_result(s, st);
    rec.status = st;
    return rec;
}

}  // namespace

taleverk_status run_batch_serial(taleverk_session* session, const float* const* samples, const int32_t* counts,
                                 int32_t n, const taleverk_run_params* params) {
    auto& s = static_cast<WhisperSession&>(*session);
    // Records are appended in input order, one per item, so a failed item does not shift the
    // others. An abort seen between items ends the call, and the records made so far stay in
    // batch_results.
    for (int32_t i = 0; i < n; ++i) {
        if (aborted(s)) return TALEVERK_STATUS_ABORTED;
        s.batch_results.push_back(transcribe_item(session, samples[i], counts[i], params));
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<WhisperSession&>(*session);
    const auto& m = static_cast<const WhisperModel&>(*s.model);
    if (m.backend == nullptr || m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_whisper_run_ext ext;
    if (taleverk_status st = effective_ext(params, ext)) return st;
    taleverk_run_params defaults;
    taleverk_run_params_init(&defaults);
    const taleverk_run_params& p = params != nullptr ? *params : defaults;
    auto all_serial = [&] { return run_batch_serial(session, samples, counts, n, params); };
    const int32_t kind = m.selection.primary_kind;
    // These cases gain nothing from the shared decoder or need something it does not do, such as
    // dumps, word timestamps or a prompt repeated in later windows. The serial route then also
    // produces the status of each item.
    if (n == 1 || !s.flash_decoder || !accelerator(kind) || debug::dump_enabled() ||
        p.timestamps == TALEVERK_TIMESTAMPS_WORD ||
        (ext.prompt_condition == TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens))
        return all_serial();
    debug::init_dump_dir();
    RunState r(s, m);
    init_state(r);
    taleverk_run_params no_prefix = p;
    no_prefix.prefix = nullptr;  // this path reads no transcript prefix
    // A bad language or task is not returned from here. The serial route meets the same problem
    // again and records it for each item.
    if (resolve_task_and_language(r, no_prefix) != TALEVERK_STATUS_OK) return all_serial();
    r.timestamps = p.timestamps == TALEVERK_TIMESTAMPS_AUTO || p.timestamps == TALEVERK_TIMESTAMPS_SEGMENT;
    if (prepare_run_options(m, ext, r.opts) != TALEVERK_STATUS_OK) return all_serial();
    std::vector<int32_t> context;
    if (p.n_vocabulary >= 1 || (p.prompt != nullptr && p.prompt[0] != '\0')) {
        std::vector<int32_t> glossary;
        if (r.opts.prev_id < 0 ||
            build_prompt(&p, r.opts.prev_id, m, r.eot, {}, r.opts.context_budget, glossary) != TALEVERK_STATUS_OK)
            return all_serial();
        // The start-of-previous token goes in only if there is something to put after it.
        if (!glossary.empty()) context.push_back(r.opts.prev_id), context.insert(context.end(), glossary.begin(), glossary.end());
    } else if (!r.opts.initial_prompt.empty()) {
        const size_t keep = std::min(r.opts.initial_prompt.size(), static_cast<size_t>(std::max(r.opts.context_budget, 0)));
        context.push_back(r.opts.prev_id);
        context.insert(context.end(), r.opts.initial_prompt.end() - static_cast<std::ptrdiff_t>(keep),
                       r.opts.initial_prompt.end());
    }

    const WhisperHParams& hp = m.hparams;
    const int32_t window = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
    const int32_t per_window = hp.n_samples > 0 ? hp.n_samples : 480000;
    const int32_t n_mels = hp.num_mel_bins;
    std::vector<BatchItem> items(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        BatchItem& it = items[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) {
            it.route = BatchItem::kInvalid;
            it.record.status = TALEVERK_STATUS_INVALID_ARGUMENT;
            it.has_record = true;
        } else if (counts[i] > per_window) {
            it.route = BatchItem::kSerial;
        }
    }
    const int64_t mel_start = now_us();
    // Each call writes only to its own item, so the workers need no lock. A frontend failure sends
    // that item to the serial route, where the error is met again and recorded.
    parallel_for(n, s.n_threads, [&](int64_t i) {
        BatchItem& it = items[static_cast<size_t>(i)];
        if (it.route != BatchItem::kBatched) return true;
        std::vector<float> padded(static_cast<size_t>(per_window), 0.0f);
        std::copy(samples[i], samples[i] + std::min(counts[i], per_window), padded.begin());
        std::vector<float> f;
        int32_t bins = 0, frames = 0;
        if (m.frontend->compute(padded.data(), padded.size(), f, bins, frames, 1) != 0 || bins != n_mels || frames <= 0) {
            it.route = BatchItem::kSerial;
            return true;
        }
        it.mel.assign(static_cast<size_t>(window) * n_mels, 0.0f);
        for (int32_t fr = 0; fr < std::min(frames, window); ++fr)
            for (int32_t b = 0; b < bins; ++b)
                it.mel[static_cast<size_t>(fr) * bins + b] = f[static_cast<size_t>(b) * frames + fr];
        return true;
    });
    const int64_t mel_us = now_us() - mel_start;
    int64_t enc_us = 0;
    int32_t t_max = 0;
    for (BatchItem& it : items) {
        if (it.route != BatchItem::kBatched) continue;
        if (aborted(s)) return TALEVERK_STATUS_ABORTED;
        const int64_t start = now_us();
        // Items are encoded one after another, because the session has one compute context and one
        // encoder output. The result is copied to the host before the next item overwrites it.
        if (encode_window(s, m, it.mel.data(), n_mels, window, false, it.t_enc) != TALEVERK_STATUS_OK || it.t_enc < 1) {
            it.route = BatchItem::kSerial;
            continue;
        }
        it.enc.resize(static_cast<size_t>(hp.dec_d_model) * it.t_enc);
        ggml_backend_tensor_get(s.enc_out.tensor, it.enc.data(), 0, it.enc.size() * sizeof(float));
        t_max = std::max(t_max, it.t_enc);
        enc_us += now_us() - start;
        it.lang_token = r.lang_token;
        // Detection reads the session's encoder output, so it must happen here, before the next
        // item is encoded. Each item may come out with a different language.
        if (r.detecting && r.lang_token < 0 && !m.language_token_ids.empty())
            if (taleverk_status st = detect_language(r, it.t_enc, it.lang_token, it.lang_code)) return st;
        if (r.detecting && it.lang_token < 0) {
            it.route = BatchItem::kSerial;
            continue;
        }
        // The context is shared and the tokens after it depend on settings of the whole call, so
        // all batched inputs end up equally long. decode_tier depends on that.
        it.input = context;
        it.input.push_back(hp.decoder_start_token_id);
        if (r.detecting) {
            it.input.push_back(it.lang_token);
            it.input.push_back(r.task_token);
        }
        if (!r.timestamps) it.input.push_back(hp.no_timestamps_token_id);
    }
    const auto batched = static_cast<int32_t>(
        std::count_if(items.begin(), items.end(), [](const BatchItem& it) { return it.route == BatchItem::kBatched; }));
    if (batched > 0 && t_max > 0) {
        int32_t t = 0;
        for (const BatchItem& it : items)
            if (it.route == BatchItem::kBatched) {
                t = static_cast<int32_t>(it.input.size());
                break;
            }
        // Sized like a single step graph: an input of 10 tokens needs 266, so the window doubles
        // to 512 and is then limited to the model's 448, for example.
        int32_t kv_window = 256;
        while (kv_window < t + kMaxSteps) kv_window *= 2;
        kv_window = std::min(kv_window, hp.max_target_positions);
        KvCache& kv = s.kv;
        // A cache of the same shape is cleared and used again, which saves an allocation between
        // calls. It has a row for all n items, including those that are not batched.
        if (kv.buffer && kv.n_batch == n && kv.cross_len == t_max && kv.n_ctx == kv_window) {
            quiesce_product_helpers();  // helpers of a single window's steps may still read the cross cache
            ggml_backend_buffer_clear(kv.buffer.get(), 0);
            kv.n_filled = kv.n_used = 0;
            kv.cross_filled = false;
        } else {
            kv_cache_free(kv);
            if (!kv_cache_init_batched(kv, m.backend, kv_window, t_max, hp.dec_n_layers, hp.dec_d_model, n,
                                       cache_type(s, m)))
                return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "whisper run_batch: kv_cache_init_batched failed");
        }
        const int64_t decode_start = now_us();
        {
            if (!ensure_compute_context(s, 16 * kMiB)) return TALEVERK_STATUS_OUT_OF_MEMORY;
            CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx.get(), m.weights, hp, kv, t_max, n);
            if (cg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
            if (alloc(s, cg.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
            // Each item gets a block of t_max frames. Shorter outputs leave zeros at the end, and
            // items without an output leave a whole block of zeros.
            std::vector<float> blocks(static_cast<size_t>(hp.dec_d_model) * t_max * n, 0.0f);
            for (int32_t i = 0; i < n; ++i)
                std::copy(items[static_cast<size_t>(i)].enc.begin(), items[static_cast<size_t>(i)].enc.end(),
                          blocks.begin() + static_cast<std::ptrdiff_t>(i) * hp.dec_d_model * t_max);
            set_f32(cg.encoder_out, blocks);
            if (compute(s, cg.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
            kv.cross_filled = true;
        }
        BatchStep st;
        st.cross.assign(static_cast<size_t>(t_max) * n, ggml_fp32_to_fp16(kNegInf));
        for (int32_t i = 0; i < n; ++i) {
            const BatchItem& it = items[static_cast<size_t>(i)];
            // Hides the zero padding behind a shorter encoder output. An unused row keeps one open
            // column, because a softmax over a row of nothing but -inf gives NaN.
            const int32_t open = it.route == BatchItem::kBatched ? std::min(t_max, it.t_enc) : 1;
            for (int32_t j = 0; j < open; ++j) st.cross[static_cast<size_t>(i) * t_max + j] = ggml_fp32_to_fp16(0.0f);
        }
        // Starts with a short graph that batch_step enlarges on demand. For a cache window below
        // 64 it is the largest power of two that fits, such as 32 for a window of 40.
        int32_t length = 64;
        if (kv_window < 64) {
            length = 1;
            while (length * 2 <= kv_window) length *= 2;
        }
        if (taleverk_status e = build_batch_step(r, st, length, t_max, n, 0)) return e;
        // The item index is added to the seed, so equal inputs in one batch still sample
        // differently. A fixed base stands in for a seed of 0, which makes repeated calls draw the
        // same numbers.
        for (int32_t i = 0; i < n; ++i)
            items[static_cast<size_t>(i)].rng.seed(ext.seed != 0 ? ext.seed + static_cast<uint32_t>(i)
                                                                 : 1463005566u + static_cast<uint32_t>(i));
        for (size_t k = 0; k < r.opts.temperatures.size(); ++k) {
            if (std::all_of(items.begin(), items.end(), [](const BatchItem& it) {
                    return it.route != BatchItem::kBatched || it.done;
                }))
                break;
            std::vector<bool> was_done(items.size());
            // decode_tier sets done on every item that reaches its end token, whether or not the
            // result is good. This copy tells which items were already accepted before the pass.
            for (size_t i = 0; i < items.size(); ++i) was_done[i] = items[i].done;
            taleverk_status e = decode_tier(r, items, st, r.opts.temperatures[k], k == 0, t, context.size(), kv_window, t_max);
            if (e) return e;
            for (size_t i = 0; i < items.size(); ++i) {
                BatchItem& it = items[i];
                if (it.route != BatchItem::kBatched || was_done[i]) {
                    it.done = true;
                    continue;
                }
                std::vector<int32_t> ratio_tokens = it.pass.tokens;
                if (it.pass.ended) ratio_tokens.push_back(r.eot);
                it.pass.ratio = compression_ratio(ratio_tokens, r.V);
                it.pass.avg = it.pass.count > 0 ? static_cast<float>(it.pass.sum / it.pass.count) : kNegInf;
                // Stored before the checks, so an item that fails at every temperature still ends
                // up with its last attempt.
                it.last = it.pass;
                // Opens the item again for the next temperature. Only the two cases below, silence
                // and acceptance, close it, by the same thresholds as decode_windows.
                it.done = false;
                if (it.pass.avg < ext.logprob_thold && it.no_speech > ext.no_speech_thold) {
                    it.last.tokens.clear();
                    it.last.text.clear();
                    it.done = true;
                } else if (it.pass.avg >= ext.logprob_thold && it.pass.ratio <= ext.compression_ratio_thold) {
                    it.done = true;
                }
            }
        }
        const int64_t decode_us = now_us() - decode_start;
        for (int32_t i = 0; i < n; ++i) {
            BatchItem& it = items[static_cast<size_t>(i)];
            if (it.route != BatchItem::kBatched) continue;
            const InputSpan held = input_span(hp, counts[i], window);
            WindowSegments w =
                build_segments(it.last.tokens, m.vocab, 0, window, r.timestamps, r.ts_begin, r.V, held.end_ms);
            // Decoding stopped before the end of the input: an advance of 2000 with 2800 frames of
            // input leaves 800 undecoded. The item is then transcribed again from its start and
            // the batched attempt is discarded.
            if (w.advance > 0 && w.advance < held.frames) {  // the serial route decodes the next window
                it.route = BatchItem::kSerial;
                continue;
            }
            BatchItemResult& rec = it.record;
            rec.full_text = trim4(m.vocab.decode(it.last.text));
            if (r.timestamps) {
                rec.segments = w.segments;
                rec.returned_timestamp_kind = TALEVERK_TIMESTAMPS_SEGMENT;
            } else {
                SegmentEntry seg;
                seg.text = rec.full_text;
                rec.segments.push_back(seg);
            }
            rec.raw_text = raw_text_with_timestamps(m.vocab, it.last.tokens, r.ts_begin);
            // Filled only by detection, so it stays empty when the caller named the language.
            rec.detected_language = it.lang_code;
            rec.has_result = 1;
            rec.status = TALEVERK_STATUS_OK;
            // The shared work cannot be assigned to single items, so each gets an equal part.
            // batched was counted before this loop and includes items that it sends to the serial
            // route.
            rec.mel_us = mel_us / batched;
            rec.encode_us = enc_us / batched;
            rec.decode_us = decode_us / batched;
            it.has_record = true;
        }
        if (env_flag("TALEVERK_PERF_DEBUG"))
            log(TALEVERK_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%zu want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, batched,
                static_cast<int>(std::count_if(items.begin(), items.end(),
                                               [](const BatchItem& it) { return it.route == BatchItem::kSerial; })),
                r.opts.temperatures.size(), r.timestamps ? 1 : 0, t_max, st.length, kv_window, t, mel_us / 1000.0,
                enc_us / 1000.0, batched, decode_us / 1000.0);
    }
    // Runs last because a single run replaces the batched cache and the compute context, which the
    // code above still needs. An abort here returns before any record is published, those of
    // finished batched items included.
    for (int32_t i = 0; i < n; ++i) {
        BatchItem& it = items[static_cast<size_t>(i)];
        if (it.has_record) continue;
        if (aborted(s)) return TALEVERK_STATUS_ABORTED;
        it.record = transcribe_item(session, samples[i], counts[i], params);
        it.has_record = true;
    }
    // Records are moved out only when every item has one, so their order matches the input
    // whatever route each item took.
    for (BatchItem& it : items) s.batch_results.push_back(std::move(it.record));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::whisper
