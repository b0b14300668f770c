// The Voxtral Realtime offline run: the padded clip through the encoder,
// the prompt of bos and pad tokens, then one decoder token per audio token
// by plain steps or by speculative verify passes.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral_realtime.h"
#include "graph_threads.h"

namespace tvk::voxtral_realtime {
namespace {

// Transcribes a clip through a chain of graphs that share one compute context and one scheduler:
// encoder, prefill, then a step or verify graph that is computed repeatedly. Each stage must copy
// its results to the host before the next one starts, because fresh_context and allocate discard
// the previous graph. Audio embeddings and token positions run in parallel, so position i always
// combines token i with row i of s.audio, and the number of audio tokens bounds the output. run
// stores the text in the session only after the whole utterance has succeeded.
constexpr size_t kMiB = size_t{1} << 20;
// Counted in audio tokens. The same value sets the silence at the end of the clip, the length of
// the prompt and the ada scales, so the three must stay in step.
constexpr int32_t kOfflineDelay = 30;

taleverk_status ensure_scheduler(Session& s, const Model& m) {
    return reserve_scheduler(s, m.selection.backends, 16384, "voxtral_realtime: ggml_backend_sched_new failed");
}

// The old context is destroyed first, so the two never exist at once. Every tensor and graph built
// in it is invalid afterwards, even when the new allocation fails.
taleverk_status fresh_context(Session& s, size_t mib) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    if (s.compute_ctx) return TALEVERK_STATUS_OK;
    return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
}

// Resetting the scheduler drops the placement of the previous graph, so only the graph allocated
// last can be filled, computed or read.
bool allocate(Session& s, ggml_cgraph* g) {
    ggml_backend_sched_reset(s.sched.get());
    return tvk::sched_alloc_graph(s.sched.get(), g);
}

bool compute(Session& s, ggml_cgraph* g) {
    return compute_graph(s.sched.get(), g, s.n_threads) == GGML_STATUS_SUCCESS;
}

// Rows keys 0 .. last[j] of n_kv visible, one row per query.
std::vector<ggml_fp16_t> rows_mask(int32_t n_kv, const std::vector<int32_t>& last) {
    // Everything starts hidden and each row then opens its prefix. The end is clamped to the row:
    // with n_kv = 4 and last = {1, 9}, row 0 opens keys 0 and 1, and row 1 opens all four.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> m(size_t(n_kv) * last.size(), off);
    for (size_t j = 0; j < last.size(); ++j)
        std::fill_n(m.begin() + int64_t(j * size_t(n_kv)), std::min(last[j], n_kv - 1) + 1, zero);
    return m;
}

}  // namespace

// Surrounds the samples with silence so that the total is a whole number of audio tokens:
// left_pad_tokens in front, the clip rounded up, and delay + 11 behind. The silent tail gives the
// decoder positions in which to emit words that lag behind the sound.
std::vector<float> padded_clip(const Model& m, const float* x, int32_t n, int32_t delay) {
    const int64_t tok = int64_t(m.hparams.audio_length_per_tok) * m.hparams.fe.hop_length;
    const int64_t lead = int64_t(m.special.left_pad_tokens) * tok;
    // With 8 hops of 160 samples a token spans 1280 samples, so n = 3000 rounds up to 3 tokens or
    // 3840 samples. A tok of zero skips the division and keeps n.
    const int64_t body = tok > 0 ? (int64_t(n) + tok - 1) / tok * tok : n;
    std::vector<float> out(size_t(lead + body + int64_t(delay + 11) * tok), 0.0f);
    std::copy(x, x + n, out.begin() + lead);
    return out;
}

namespace {

// State shared by the two decoders. It borrows the session and model, so it must not outlive the
// run, and outputs already holds the token picked from the prefill when decoding starts.
struct Decoding {
    Session& s;
    const Model& m;
    int32_t n_audio;
    std::vector<int32_t> outputs;
};

// Greedy decoding, one token per pass. Feeding token c at position i writes cache row i and gives
// the token for position i + 1. With T_p = 40 and n_audio = 50 the passes cover positions 40 to 49
// and add at most 10 tokens to the one from the prefill. The graph is built and allocated once;
// only its inputs change between passes.
taleverk_status decode_plain(Decoding& d, int32_t c, int32_t T_p) {
    Session& s = d.s;
    const Model& m = d.m;
    const int32_t h = m.hparams.hidden;
    DecoderGraph g = build_step(s.compute_ctx.get(), m.weights, m.hparams, s.kv, s.ada, d.n_audio, s.flash_decoder);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.");
    for (int32_t i = T_p; c != m.special.eos;) {
        // Asked before every pass, so a cancelled run stops after at most one more token.
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        // The cache index input holds 64-bit values while positions are 32-bit, hence the second
        // variable.
        const int64_t row = i;
        ggml_backend_tensor_set(g.ids, &c, 0, sizeof c);
        ggml_backend_tensor_set(g.audio, &s.audio[size_t(i) * h], 0, size_t(h) * sizeof(float));
        ggml_backend_tensor_set(g.positions, &i, 0, sizeof i);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // Rebuilt for every pass, since each new position makes one more cache row visible.
        const auto mask = rows_mask(d.n_audio, {i});
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run: step compute failed");
        ggml_backend_tensor_get(g.argmax, &c, 0, sizeof c);
        if (c == m.special.eos) break;
        d.outputs.push_back(c);
        // i stays below n_audio inside the loop, which keeps the read from s.audio above within
        // its rows.
        if (++i == d.n_audio) break;
    }
    return TALEVERK_STATUS_OK;
}

// Greedy decoding that feeds c together with D guessed successors and keeps the guesses the model
// itself would have picked. The model's own choices are what gets committed, so a bad guess costs
// time but adds no wrong token. history[P] is c throughout, and each pass commits at least one
// token or ends, so the loop cannot stall.
taleverk_status decode_speculative(Decoding& d, int32_t c, const std::vector<int32_t>& prompt, int32_t D) {
    Session& s = d.s;
    const Model& m = d.m;
    const int32_t h = m.hparams.hidden, n_audio = d.n_audio, eos = m.special.eos;
    std::vector<int32_t> history = prompt;
    history.push_back(c);
    std::unordered_map<int32_t, int32_t> table;
    // Later positions overwrite earlier ones, so each id of the prompt maps to the last place
    // where it stands.
    for (size_t i = 0; i < prompt.size(); ++i) table[prompt[i]] = int32_t(i);
    // A pass reads D + 1 audio rows from P, and P can be n_audio - 1. The D extra rows of zeros
    // keep that read inside the vector.
    s.audio.resize(s.audio.size() + size_t(D) * h, 0.0f);
    const int32_t Tv = D + 1;
    DecoderGraph g = build_verify(s.compute_ctx.get(), m.weights, m.hparams, s.kv, s.ada, Tv, n_audio, s.flash_decoder);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.");
    const size_t tv = static_cast<size_t>(Tv);
    std::vector<int32_t> ids(tv), pos(tv), last(tv), pred(tv);
    std::vector<int64_t> rows(tv);
    int32_t P = int32_t(prompt.size());
    bool ended = false;
    while (c != eos && P < n_audio && !ended) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        const auto at = table.find(c);
        ids[0] = c;
        for (int32_t j = 0; j < D; ++j) {
            // Guesses are copied from history, starting just behind the position stored for c. If
            // the table gives 5, history has 8 entries and D is 3, the guesses are entries 6 and 7
            // and then the pad token, because index 8 does not exist yet.
            const int64_t from = at != table.end() ? int64_t(at->second) + 1 + j : -1;
            // Without a continuation the draft is the file's pad token, a row of every vocabulary.
            ids[size_t(j + 1)] = from >= 0 && from < int64_t(history.size()) ? history[size_t(from)] : m.special.pad;
        }
        // Near the end the positions may run past the audio. They still need cache rows of their
        // own, which is why the capacity includes D, but their masks are clamped to the n_audio
        // keys of the graph.
        for (int32_t j = 0; j < Tv; ++j) {
            pos[size_t(j)] = P + j;
            rows[size_t(j)] = P + j;
            last[size_t(j)] = std::min(P + j, n_audio - 1);
        }
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, &s.audio[size_t(P) * h], 0, size_t(Tv) * h * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        const auto mask = rows_mask(n_audio, last);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run: verify compute failed");
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        // A counts the leading guesses that match. For ids {c, x, y} and predictions {x, z, w}, x
        // is accepted and y is not, so A = 1 and both x and z are committed. Predictions behind
        // the first mismatch rest on a wrong token and are ignored.
        int32_t A = 0;
        while (A < D && pred[size_t(A)] == ids[size_t(A + 1)] && P + A + 2 <= n_audio) ++A;
        bool committed = false;
        for (int32_t j = 0; j <= A; ++j) {
            // A committed token may stand at position n_audio at most, the same end that
            // decode_plain reaches.
            if (P + 1 + j > n_audio) break;
            const int32_t t = pred[size_t(j)];
            if (t == eos) {
                ended = true;
                break;
            }
            history.push_back(t);
            d.outputs.push_back(t);
            table[t] = P + 1 + j;
            committed = true;
        }
        // Done after the lookup, so the guesses of this pass came from an earlier entry. If the
        // same id was also committed above, its entry goes back to P: with c at 40 and again at 41
        // it becomes 40, and the next pass guesses from 41 onwards.
        table[c] = P;
        if (committed) {
            // The next pass starts at the newest token and overwrites the cache rows left by
            // rejected guesses. Until then the masks hide them, as no query sees a row behind its
            // own position.
            P = int32_t(history.size()) - 1;
            c = history.back();
            s.kv.n_filled = s.kv.n_used = int32_t(history.size());
        }
    }
    return TALEVERK_STATUS_OK;
}

// With dumping on: the prompt and the outputs (cut or filled to n_audio)
// in one prefill that keeps every position's logits, so each tap covers the
// whole utterance.
taleverk_status teacher_forced_dumps(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                     const std::vector<int32_t>& outputs) {
    // The decoding caches are spent at this point: this pass clears the cache and refills it from
    // position 0, so it may run only after the tokens have been collected.
    const HParams& h = m.hparams;
    const int32_t T = s.n_audio, T_p = int32_t(prompt.size()), V = h.vocab_size;
    // The filler is id 11 where the vocabulary has it, else the file's pad.
    const int32_t filler = 11 < V ? 11 : m.special.pad;
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), outputs.begin(), outputs.end());
    ids.resize(size_t(T), filler);
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_used = 0;
    if (taleverk_status st = fresh_context(s, 256)) return st;
    DecoderGraph g = build_prefill(s.compute_ctx.get(), m.weights, h, s.kv, s.ada, T, s.flash_decoder, true);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory.");
    set_prefill_inputs(g, ids, s.audio.data(), h.hidden);
    if (!compute(s, g.graph))
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
    s.kv.n_filled = s.kv.n_used = T;
    for (ggml_tensor* t : g.taps) debug::dump_tensor(ggml_get_name(t), t, "dec");
    std::vector<float> row(static_cast<size_t>(V));
    const int64_t shape[1] = {V};
    // Copies the logits of one position; rows lie nb[1] bytes apart and hold V floats each.
    auto dump_row = [&](const char* name, int32_t at) {
        ggml_backend_tensor_get(g.logits, row.data(), size_t(at) * g.logits->nb[1], row.size() * sizeof(float));
        debug::dump_host_f32(name, row.data(), V, shape, 1, "dec");
    };
    // Logits at a position predict the token after it, so the last prompt position gives the first
    // generated token. The second dump, at T_p + 7, follows after eight generated tokens have been
    // fed and is skipped when the clip has no such position.
    dump_row("dec.logits_raw", T_p - 1);
    if (T_p + 7 < T) dump_row("dec.logits_raw.gen8", T_p + 7);
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Zero selects plain decoding. Without parameters, or with a struct shorter than 68 bytes, the
// field is not read and one draft is used. Negative values also give 1, and larger ones stop at 8:
// -3 becomes 1, 5 stays 5 and 20 becomes 8.
int32_t draft_count(const taleverk_run_params* p) {
    if (p == nullptr || p->struct_size < 68) return 1;
    const int32_t k = p->spec_k_drafts;
    if (k == 0) return 0;
    if (k <= 1) return 1;
    return std::min(k, 8);
}

// Control tokens are dropped before decoding, so none of them leaves a trace in the text, and
// white space is trimmed at both ends only. Text that is empty or entirely blank gives an empty
// string.
std::string assemble_text(const Model& m, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> kept;
    for (int32_t t : tokens)
        if (!m.vocab.is_control(t)) kept.push_back(t);
    std::string text = m.vocab.decode(kept);
    const char* ws = " \t\n\v\f\r";
    const size_t a = text.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

// Carries one clip from samples to text and leaves the cache, the audio embeddings and the timings
// in the session. D is the number of drafts and may be 0; delay must not be negative, as it is
// part of the prompt's length. out is written only when every stage has succeeded.
taleverk_status run_utterance(Session& s, const Model& m, const float* samples, int32_t n, int32_t delay,
                              int32_t D, Utterance& out) {
    if (!m.frontend) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    const HParams& h = m.hparams;
    const int64_t t0 = ggml_time_us();
    const std::vector<float> clip = padded_clip(m, samples, n, delay);
    std::vector<float> features;
    int32_t bins = 0, F = 0;
    if (m.frontend->compute(clip.data(), clip.size(), features, bins, F, s.n_threads) != 0)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: mel compute failed (%s)",
                    taleverk_status_string(TALEVERK_STATUS_INVALID_ARGUMENT));
    if (bins != h.num_mel_bins)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "voxtral_realtime run: mel bins %d != %d", bins, h.num_mel_bins);
    // The front end returns one row of F values per band, while the encoder input wants all bands
    // of a frame together. With 128 bins, band 1 of frame 2 moves from index F + 2 to 2 * 128 + 1
    // = 257.
    s.mel.resize(size_t(F) * bins);
    for (int32_t b = 0; b < bins; ++b)
        for (int32_t f = 0; f < F; ++f) s.mel[size_t(f) * bins + b] = features[size_t(b) * F + f];
    s.mel_us = ggml_time_us() - t0;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {bins, F};
        debug::dump_host_f32("enc.mel.in", features.data(), int64_t(features.size()), shape, 2, "frontend.mel");
    }
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    if (taleverk_status st = fresh_context(s, 64)) return st;

    const int64_t enc_start = ggml_time_us();
    EncoderGraph eg = build_encoder(s.compute_ctx.get(), m.weights, h, F, s.flash_encoder);
    if (eg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, eg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eg.t_enc));
    for (int32_t i = 0; i < eg.t_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // Built from eg.t_enc, the frame count after the convolutions, not from the number of mel
    // frames.
    const auto wmask = window_mask(eg.t_enc, h.enc_window);
    ggml_backend_tensor_set(eg.mask, wmask.data(), 0, wmask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, eg.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run: encoder compute failed");
    // The taps live in the encoder graph's memory, so they are dumped before another graph is
    // allocated.
    if (debug::dump_enabled())
        for (ggml_tensor* t : eg.taps) debug::dump_tensor(ggml_get_name(t), t, "enc");
    s.n_audio = eg.n_tokens;
    // Copied to the host because every later graph feeds on these rows and the encoder's tensors
    // will be gone by then. The resize also drops the zero rows a previous speculative run
    // appended.
    s.audio.resize(size_t(s.n_audio) * h.hidden);
    ggml_backend_tensor_get(eg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    s.encode_us = ggml_time_us() - enc_start;

    // This may replace s.ada, so it has to come before any decoder graph is built.
    if (taleverk_status st = update_ada_scales(s, m, delay)) return st;
    // One bos token, then pads for the left padding and the delay: 32 and 30 give a prompt of 63
    // tokens. It must be shorter than the audio, since position T_p is the first that decoding
    // feeds.
    std::vector<int32_t> prompt(size_t(m.special.left_pad_tokens + delay + 1), m.special.pad);
    prompt[0] = m.special.bos;
    const int32_t T_p = int32_t(prompt.size());
    if (T_p >= s.n_audio)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)",
                    T_p, s.n_audio);
    if (s.n_audio >= h.dec_max_positions)
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                    "taleverk_capabilities.max_audio_ms.",
                    s.n_audio + 1, h.dec_max_positions);
    // Verify passes write rows up to n_audio - 1 + D, beyond the last audio token. A cache that is
    // already large enough keeps its size; otherwise a new span is requested for at least n_audio
    // + D + 1 cells.
    const int32_t capacity =
        s.kv.n_ctx > s.n_audio + D ? s.kv.n_ctx : causal_lm::doubling_span(int64_t(s.n_audio) + D + 1, 2048,
                                                                            std::numeric_limits<int32_t>::max());
    const int64_t dec_start = ggml_time_us();
    if (!causal_lm::kv_reuse_or_init(s.kv, m.backend, capacity, h.n_kv_heads, h.head_dim, h.dec_n_layers,
                                     s.precision == 1 ? 0 : 1))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");

    if (taleverk_status st = fresh_context(s, 64)) return st;
    DecoderGraph pg = build_prefill(s.compute_ctx.get(), m.weights, h, s.kv, s.ada, T_p, s.flash_decoder);
    if (pg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, pg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    set_prefill_inputs(pg, prompt, s.audio.data(), h.hidden);
    if (!compute(s, pg.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run: prefill compute failed");
    // The prefill wrote rows 0 to T_p - 1, and decoding continues at T_p.
    s.kv.n_filled = s.kv.n_used = T_p;
    // Read into host memory before fresh_context below destroys the prefill graph.
    std::vector<float> logits(size_t(h.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    const int32_t c = causal_lm::host_argmax(logits.data(), int64_t(logits.size()));

    Decoding dec{s, m, s.n_audio, {c}};
    if (taleverk_status st = fresh_context(s, 128)) return st;
    taleverk_status st = D == 0 ? decode_plain(dec, c, T_p) : decode_speculative(dec, c, prompt, D);
    if (st) return st;
    s.decode_us = ggml_time_us() - dec_start;
    // Placed after decode_us is taken, so the extra pass does not count as decoding time, and
    // before the outputs are moved away.
    if (debug::dump_enabled())
        if (taleverk_status st = teacher_forced_dumps(s, m, prompt, dec.outputs)) return st;
    out.tokens = std::move(dec.outputs);
    out.text = assemble_text(m, out.tokens);
    // Decoded from the full token list, control tokens included, in contrast to out.text.
    out.raw = m.vocab.decode(out.tokens);
    return TALEVERK_STATUS_OK;
}

// Rejects missing input before anything is touched. An abort or an error returns before the result
// fields are assigned, so nothing of a failed utterance is stored as text or segments.
taleverk_status run(taleverk_session* base, const float* samples, int32_t n, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n <= 0 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(base);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    Utterance u;
    if (taleverk_status st = run_utterance(s, m, samples, n, kOfflineDelay, draft_count(p), u)) return st;
    s.full_text = u.text;
    s.raw_text = u.raw;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    SegmentEntry seg;
    seg.text = u.text;
    // Taken from the caller's n, not from the padded clip: 24000 samples at 16000 Hz end at 1500
    // ms. The whole text forms a single segment, even when it is empty.
    seg.t1_ms = m.hparams.fe.sample_rate > 0 ? int64_t(n) * 1000 / m.hparams.fe.sample_rate : 0;
    s.segments.assign(1, seg);
    s.has_result = 1;
    return TALEVERK_STATUS_OK;
}

// A function-local static is initialised once, on first use and thread-safely, and lives until the
// program ends, so the returned reference stays valid for every model and session that keeps it.
const taleverk_arch_ops& voxtral_realtime_ops() {
    static const taleverk_arch_ops ops{
        .name = "voxtral_realtime",
        .load = &load,
        .init_context = &init_context,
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

}  // namespace tvk::voxtral_realtime
