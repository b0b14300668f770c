// Granite Speech 5 CTC runs: features, the encoder graph with its masks and
// positions, greedy CTC with token probabilities and one segment per item.
#include <cmath>

#include "batch.h"
#include "debug.h"
#include "granite5_ctc.h"
#include "log.h"
#include "graph_threads.h"
#include "frontend/workers.h"

namespace tvk::granite5_ctc {
namespace {

// The texts are matched by position: compute context, scheduler, then graph allocation. Reordering
// them would report the wrong failure.
constexpr ComputeMessages kMessages{
    "granite5_ctc: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter "
    "segments, or use a smaller batch.",
    "granite5_ctc: ggml_backend_sched_new failed",
    "granite5_ctc: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments, "
    "or use a smaller batch.",
};

// Returns the model only if it has a backend and a front end, which lets the callers dereference
// m.frontend without another test. The cast assumes that the session was made by this
// architecture's init_context.
const Granite5CtcModel* runnable_model(const taleverk_session* s) {
    if (s == nullptr || s->model == nullptr) return nullptr;
    const auto* m = static_cast<const Granite5CtcModel*>(s->model);
    return m->selection.backends.empty() || !m->frontend ? nullptr : m;
}

// The product is taken in 64 bits, since 3,000,000 samples times 1000 already exceeds 32. At 16000
// Hz, 48000 samples give 3000 ms; fractions are cut off, and a missing sample rate gives 0.
int64_t duration_ms(const Granite5CtcHParams& hp, int32_t n) {
    return hp.sample_rate < 1 ? 0 : std::max<int64_t>(0, int64_t(n) * 1000 / hp.sample_rate);
}

// A null tensor stands for an input this graph does not have and is skipped. The byte count comes
// from the tensor, so v has to hold at least that many floats.
void set_floats(ggml_tensor* t, const std::vector<float>& v) {
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Builds, fills and computes the encoder graph over the session's features.
taleverk_status granite5_ctc_encode(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t T,
                                    const std::vector<int32_t>& lengths, Granite5EncoderGraph& g) {
    const Granite5CtcHParams& hp = m.hparams;
    if (taleverk_status st = fresh_compute_context(s, size_t(16) << 20, kMessages)) return st;
    // The tensors in g live in s.compute_ctx, so the caller has to read the logits before the
    // session starts another graph.
    g = build_granite5_ctc_encoder(s.compute_ctx.get(), m.weights, hp, T, lengths);
    if (g.graph == nullptr || g.mel_in == nullptr || g.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Input tensors have no memory until the scheduler has allocated the graph, so the writes
    // below cannot move above this call.
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, g.graph, kMessages)) return st;
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = granite_conformer::position_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, ggml_nbytes(g.pos_rows));
    for (const Granite5Level& lv : g.levels) {
        std::vector<int32_t> at(lengths.empty() ? size_t(g.B) : lengths.size(), lv.length);
        // The shift matches repeated halving that drops an odd frame: 101 frames become 50 and
        // then 25, and 101 >> 2 is 25.
        if (!lengths.empty())
            for (size_t i = 0; i < at.size(); ++i) at[i] = lengths[i] >> lv.halvings;
        // An empty list tells the mask builders that this is a single utterance without padded
        // items.
        const std::vector<int32_t> given = lengths.empty() ? std::vector<int32_t>{} : at;
        set_floats(lv.pad_mask, granite_conformer::block_pad_mask(hp.context_size, lv.length, given));
        // Allocated tensor memory holds whatever was there before, so the zeros have to be written
        // out.
        if (lv.zero_pad) set_floats(lv.zero_pad, std::vector<float>(size_t(ggml_nelements(lv.zero_pad)), 0.0f));
        set_floats(lv.frame_mask, granite_conformer::frame_mask(lv.length, given));
    }
    const SteadyTime t0 = steady_now();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    s.encode_us = micros_since(t0);
    if (debug::dump_enabled())
        for (const auto& [name, t] : g.taps) debug::dump_tensor(name.c_str(), t, "encoder");
    return TALEVERK_STATUS_OK;
}

// Takes T rows of C logits and leaves the result in the session. A negative item marks a single
// run; item 2 of a batch is dumped as "dec.ctc_logits.b2".
void granite5_ctc_decode(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits, int32_t T, int32_t C,
                         int64_t ms, int32_t item) {
    if (debug::dump_enabled()) {
        const std::string name = item < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(item);
        const int64_t shape[2] = {T, C};
        debug::dump_host_f32(name.c_str(), logits, int64_t(T) * C, shape, 2, "decoder.ctc_logits");
    }
    const SteadyTime t0 = steady_now();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, T, C, m.hparams.blank_id, tokens);
    assemble_granite5_result(s, m.vocab, tokens, ms);
    s.decode_us = micros_since(t0);
}

}  // namespace

// Takes the best class of each frame and emits it when it is not blank and differs from the frame
// before. With blank 0, best classes 0 5 5 0 5 7 give 5 at frame 1, 5 at frame 4 and 7 at frame 5.
void ctc_greedy_collapse(const float* logits, int32_t T, int32_t C, int32_t blank_id, std::vector<CtcToken>& out) {
    out.clear();
    if (logits == nullptr || T <= 0 || C <= 0) return;
    // No class is -1, so a token in the very first frame is emitted.
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const float* row = logits + size_t(t) * C;
        int32_t k = 0;
        // The strict comparison lets the lower class win a tie.
        for (int32_t j = 1; j < C; ++j)
            if (row[j] > row[k]) k = j;
        if (k != prev && k != blank_id) {
            // Computes the softmax of k as 1 / sum(exp(row[j] - row[k])). As row[k] is the
            // maximum, no exponent is above 0 and nothing overflows. Logits {1, 3} give 1 / (0.135
            // + 1), about 0.88.
            double sum = 0;
            for (int32_t j = 0; j < C; ++j) sum += std::exp(double(row[j]) - row[k]);
            out.push_back({k, sum > 0 ? float(1.0 / sum) : 0.0f, t});
        }
        // Blanks are remembered too; that is what lets the same token be emitted again after a
        // blank.
        prev = k;
    }
}

// Replaces whatever result the session held. Without tokens the result still counts as present,
// with empty text and no segment, so silence is not an error.
void assemble_granite5_result(taleverk_session& s, const Tokenizer& vocab, const std::vector<CtcToken>& tokens,
                              int64_t ms) {
    s.tokens.clear(), s.words.clear(), s.segments.clear(), s.full_text.clear(), s.raw_text.clear();
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
    if (tokens.empty()) return;
    std::vector<int32_t> ids;
    for (const CtcToken& t : tokens) {
        TokenEntry e;
        e.id = t.id;
        e.text = vocab.decode({t.id});
        e.p = t.p;
        // No word list is built here, so a token has no word to point to.
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // Decodes all ids together, as joining the texts of single tokens need not give the same
    // string.
    s.raw_text = vocab.decode(ids);
    // Runs of whitespace shrink to one space, written only when another character follows and the
    // text has begun. "  a \n b " thus becomes "a b", without spaces at either end.
    bool in_space = false;
    for (char c : s.raw_text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            in_space = true;
            continue;
        }
        if (in_space && !s.full_text.empty()) s.full_text += ' ';
        in_space = false;
        s.full_text += c;
    }
    SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    seg.t1_ms = ms;
    seg.n_tokens = int32_t(s.tokens.size());
    s.segments.push_back(std::move(seg));
}

// Runs one recording: features, encoder graph, logits copied to the host, then decoding. The run
// parameters are not used. An abort is looked for here once, before the features are computed.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n, const taleverk_run_params*) {
    if (session == nullptr || samples == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const Granite5CtcModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const Granite5CtcModel& m = *mp;
    const Granite5CtcHParams& hp = m.hparams;
    auto& s = *static_cast<Granite5CtcSession*>(session);
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    const SteadyTime t_fe = steady_now();
    int32_t T = 0;
    const taleverk_status fst = compute_granite5_features(*m.frontend, hp, samples, n, s.n_threads, s.features, T);
    s.mel_us = micros_since(t_fe);
    if (fst) {
        log(TALEVERK_LOG_ERROR,
            "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to produce an "
            "encoder frame.",
            n, double(n) / std::max(hp.sample_rate, 1));
        return fst;
    }
    Granite5EncoderGraph g;
    if (taleverk_status st = granite5_ctc_encode(s, m, T, {}, g)) return st;
    // ggml puts the fastest dimension first, so ne[0] is the classes and ne[1] the frames. Each
    // frame's logits are therefore contiguous, as ctc_greedy_collapse expects.
    const int32_t Tf = int32_t(g.logits->ne[1]), C = int32_t(g.logits->ne[0]);
    s.logits.resize(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
    granite5_ctc_decode(s, m, s.logits.data(), Tf, C, duration_ms(hp, n), -1);
    return TALEVERK_STATUS_OK;
}

// Tries to encode all items in one padded graph. If an item yields no features or the shared
// encode fails, every item goes through run on its own instead.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const Granite5CtcModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const Granite5CtcModel& m = *mp;
    const Granite5CtcHParams& hp = m.hparams;
    auto& s = *static_cast<Granite5CtcSession*>(session);
    debug::init_dump_dir();

    // Divides the threads between items and the work inside each: 8 threads and 3 items give 3
    // workers with 2 threads each, and 4 threads and 10 items give 4 workers with 1.
    const int32_t budget = s.n_threads >= 1 ? s.n_threads : default_workers();
    const int32_t workers = std::max(1, std::min(budget, n)), per_item = std::max(1, budget / workers);
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> lengths(static_cast<size_t>(n), 0);
    const SteadyTime t_fe = steady_now();
    // Both vectors have their full size before the workers start and each worker writes only its
    // own index, so no lock is needed.
    const bool all_ok = parallel_for(n, workers, [&](int64_t i) {
        const size_t k = size_t(i);
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        return compute_granite5_features(*m.frontend, hp, samples[i], counts[i], per_item, feats[k], lengths[k]) == 0 &&
               lengths[k] > 0;
    });
    const int64_t frontend_us = micros_since(t_fe);
    if (all_ok) {
        const int32_t T = *std::max_element(lengths.begin(), lengths.end());
        const size_t row = size_t(hp.input_dim);
        // Items are laid out at the length of the longest, and the zeros remain behind shorter
        // ones. With input_dim 320 and lengths 50 and 30, the second item starts at 16000 and
        // fills 9600 values.
        s.features.assign(size_t(n) * T * row, 0.0f);
        for (size_t i = 0; i < feats.size(); ++i)
            std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + ptrdiff_t(i * T * row));
        Granite5EncoderGraph g;
        // A failure here is not returned: a padded batch may run out of memory where single items
        // still fit.
        if (granite5_ctc_encode(s, m, T, lengths, g) == TALEVERK_STATUS_OK) {
            const int32_t Tf = int32_t(g.logits->ne[1]), C = int32_t(g.logits->ne[0]);
            s.logits.resize(size_t(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
            return run_encoded_batch(s, n, s.logits.data(), int64_t(Tf) * C, s.encode_us, frontend_us,
                                     [&](int32_t i, const float* lg) {
                                         // Stops at the item's own frames, so that its padding is
                                         // not transcribed, and never reads beyond its block of
                                         // logits.
                                         const int32_t Ti = std::min(Tf, g.final_lengths[size_t(i)]);
                                         granite5_ctc_decode(s, m, lg, Ti, C, duration_ms(hp, counts[i]), i);
                                         return TALEVERK_STATUS_OK;
                                     });
        }
        // Drops earlier batch results before the serial path fills in its own.
        s.batch_results.clear();
    }
    return run_serial_batch(s, samples, counts, n, [&](const float* x, int32_t c) { return run(&s, x, c, params); });
}

}  // namespace tvk::granite5_ctc
