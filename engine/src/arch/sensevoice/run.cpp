// SenseVoice runs: the front end, the encoder graph on the session's
// scheduler, greedy CTC decoding with the model's tags, and batches.
#include <cmath>
#include <cstring>

#include "batch.h"
#include "blocks/common.h"
#include "debug.h"
#include "log.h"
#include "sensevoice.h"
#include "graph_threads.h"

namespace tvk::sensevoice {
namespace {

// Turns audio samples into tokens, text and one segment stored on the session. A single run
// computes filterbank features, builds and allocates the encoder graph, writes its inputs,
// computes it and decodes the log-probabilities. A batch extracts features in parallel and encodes
// its items in one padded graph, but goes item by item through the single run when an item's front
// end fails or dumps are on. Both paths reuse the session's feature, position and log-probability
// buffers, so two calls must not overlap on one session.
constexpr ComputeMessages kMessages{
    "sensevoice run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter "
    "segments (see taleverk_capabilities.max_audio_ms).",
    "sensevoice run: ggml_backend_sched_new failed",
    "sensevoice run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter "
    "segments (see taleverk_capabilities.max_audio_ms).",
};

// The model of a session, when it is complete enough to run.
const SenseVoiceModel* runnable_model(const taleverk_session* s) {
    // The cast below is unchecked: it relies on the session having been created for this family.
    // Both entry points turn a null result into an invalid-argument status.
    if (s == nullptr || s->model == nullptr) return nullptr;
    const auto* m = static_cast<const SenseVoiceModel*>(s->model);
    // Callers dereference the optional fbank without testing it again, so this check has to come
    // first.
    if (m->selection.backends.empty() || !m->fbank) return nullptr;
    return m;
}

// The prefix rows and positions every run sets alike.
taleverk_status set_prefix_inputs(SenseVoiceSession& s, const SenseVoiceModel& m, const SenseVoiceEncoderGraph& g,
                                  const taleverk_run_params* params, int32_t T) {
    const SenseVoiceHParams& hp = m.hparams;
    // Null params mean a null language, which selects the automatic row.
    const int32_t lid = sensevoice_prefix_row(hp, params != nullptr ? params->language : nullptr);
    // The event and emotion prefixes use fixed embedding rows; only the language and normalisation
    // rows depend on the run.
    const int32_t ee[2] = {1, 2};
    const int32_t tn = sensevoice_textnorm_row(hp, params != nullptr ? params->itn : 0);
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, ee, 0, sizeof ee);
    ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
    if (g.positions == nullptr) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "sensevoice run: pe.in not found in graph");
    // The table covers one language row, two event and emotion rows and one normalisation row
    // ahead of the T audio frames: 1 + 2 + 1 = 4 extra positions. In a batch T is the padded
    // length, and the items share one table.
    sinusoidal_position_table(s.positions, hp.d_input, T + 4);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

// Looks tensors up by name and skips those the graph doesn't have. It must run after the graph has
// been computed, or the dumped values would mean nothing.
void dump_taps(ggml_context* ctx, const SenseVoiceHParams& hp) {
    static const std::pair<const char*, const char*> kTaps[] = {
        {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
        {"enc.prefix.lid_emb", "encoder.prefix.lid"},
        {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
        {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
        {"enc.input.with_prefix", "encoder.input.with_prefix"},
        {"enc.embed.out", "encoder.embed.pos_added"},
        {"enc.encoders0.0.out", "encoder.encoders0.0"},
        {"enc.after_norm.out", "encoder.after_norm"},
        {"enc.tp_norm.out", "encoder.tp_norm"},
        {"ctc.logits.raw", "ctc.logits.raw"},
        {"ctc.log_probs", "ctc.log_probs"},
    };
    for (auto [name, stage] : kTaps)
        if (const ggml_tensor* t = ggml_get_tensor(ctx, name)) debug::dump_tensor(name, t, stage);
    // Block taps: the first, middle and last of each list under their own names.
    for (auto [list, count] : {std::pair{"encoders", hp.n_blocks - 1}, std::pair{"tp_encoders", hp.tp_blocks}}) {
        // The first list counts n_blocks - 1 because the first block is tapped separately as
        // encoders0.0. With count 3 the indices are 0, 1 and 2.
        const int mid = count / 2, last = count - 1;
        for (auto [i, suffix] : {std::pair{0, ".0"}, std::pair{mid, ".mid"}, std::pair{last, ".last"}}) {
            // Keeps a short list from dumping one block twice. Count 1 gives only ".0"; count 2
            // has mid and last both at 1, so block 1 is dumped as ".mid" and ".last" is skipped;
            // count 0 gives nothing.
            if (count < 1 || (i == 0 && suffix[1] != '0') || (i == last && mid == last && suffix[1] == 'l')) continue;
            char name[64];
            std::snprintf(name, sizeof name, "enc.%s.%d.out", list, i);
            if (const ggml_tensor* t = ggml_get_tensor(ctx, name))
                debug::dump_tensor(name, t, (std::string("encoder.") + list + suffix).c_str());
        }
    }
}

// A negative item marks a single run; batch items pass their index so the message can name the
// utterance. The warning never stops the run.
void warn_long(const SenseVoiceHParams& hp, int32_t n, int32_t item) {
    // Widened before multiplying: at 16 kHz, n * 1000 would overflow 32 bits after about 134
    // seconds. The division truncates, so 480015 samples count as exactly 30000 ms and stay
    // silent.
    const int64_t ms = int64_t{n} * 1000 / hp.sample_rate;
    if (ms <= kMaxAudioMs) return;
    const double seconds = static_cast<double>(n) / hp.sample_rate;
    if (item < 0)
        log(TALEVERK_LOG_WARN,
            "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade "
            "and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
            "taleverk_capabilities.max_audio_ms.",
            seconds, 30, 30);
    else
        log(TALEVERK_LOG_WARN,
            "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
            "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
            "with VAD). See taleverk_capabilities.max_audio_ms.",
            item, seconds, 30, 30);
}

// Used both to choose the prefix row and to decide whether the decoded language tag is reported,
// so the two agree on what counts as automatic.
bool auto_language(const char* language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

}  // namespace

int32_t sensevoice_prefix_row(const SenseVoiceHParams& hp, const char* language) {
    if (auto_language(language)) return hp.lang_auto;
    const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                    {"ja", hp.lang_ja},   {"ko", hp.lang_ko},
                                                    {"nospeech", hp.lang_nospeech}};
    // The comparison is exact and case-sensitive: "en" finds its row, while "EN" falls through to
    // the automatic one.
    for (auto [code, row] : rows)
        if (std::strcmp(language, code) == 0) return row;
    return hp.lang_auto;
}

int32_t sensevoice_textnorm_row(const SenseVoiceHParams& hp, int32_t itn) {
    // Any value other than an explicit off selects the row with normalisation.
    return itn == TALEVERK_CONTROL_OFF ? hp.woitn : hp.withitn;
}

// Takes the best id of each frame, drops repeats of the previous frame, then drops blanks. Best
// ids 0, 5, 5, 0, 5, 7 give 5, 5, 7.
std::vector<int32_t> greedy_ctc_blank0(const float* log_probs, int32_t n_frames, int32_t n_vocab) {
    std::vector<int32_t> out;
    if (n_vocab < 2) return out;
    // No id is negative, so the first frame is never mistaken for a repeat.
    int32_t prev = -1;
    for (int32_t t = 0; t < n_frames; ++t) {
        const float* row = log_probs + static_cast<size_t>(t) * n_vocab;
        int32_t best = 0;
        for (int32_t v = 1; v < n_vocab; ++v)
            if (row[v] > row[best]) best = v;
        if (best == prev) continue;
        // Blanks are remembered too. That is what lets a blank between two equal ids keep both of
        // them; skipping this for id 0 would merge doubled tokens.
        prev = best;
        if (best != 0) out.push_back(best);
    }
    return out;
}

// Appends to the session's tokens and segments rather than replacing them, so earlier results must
// be cleared beforehand, as the single run does.
void decode_ctc_output(SenseVoiceSession& s, const SenseVoiceModel& m, const taleverk_run_params* params,
                       const float* log_probs, int32_t n_frames, int32_t n_vocab, const char* language,
                       int32_t n_samples) {
    const auto t0 = steady_now();
    const Tokenizer& tok = m.vocab;
    s.emitted = greedy_ctc_blank0(log_probs, n_frames, n_vocab);
    // With only blanks there are no tokens, text or segment, and has_result is not set here; just
    // the decode time is recorded.
    if (s.emitted.empty()) {
        s.decode_us = micros_since(t0);
        return;
    }
    // Only the first emitted token is examined, and only when the caller left the language open; a
    // language given by the caller is not reported as detected.
    if (auto_language(language) && tok.is_control(s.emitted.front())) {
        std::string piece = tok.decode(&s.emitted.front(), 1);
        if (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
        // Five characters is the shortest tag with a code inside. "<|en|>" has six, so substr(2,
        // 2) yields "en". Tags outside the list below leave detected_language untouched.
        if (piece.size() >= 5 && piece.starts_with("<|") && piece.ends_with("|>")) {
            const std::string code = piece.substr(2, piece.size() - 4);
            for (const char* known : {"zh", "en", "yue", "ja", "ko"})
                if (code == known) s.detected_language = code;
        }
    }
    // Control ids get entries as well, so n_tokens below counts tags even when the text leaves
    // them out.
    for (int32_t id : s.emitted) {
        TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
    const bool keep_tags = params != nullptr && params->keep_special_tags != 0;
    std::string text;
    if (keep_tags) {
        text = tok.decode(s.emitted);
    } else {
        // Tags are removed as ids before decoding, so ordinary text that merely looks like a tag
        // survives.
        std::vector<int32_t> plain;
        for (int32_t id : s.emitted)
            if (!tok.is_control(id)) plain.push_back(id);
        text = tok.decode(plain);
    }
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    // raw_text keeps the tags and any leading space, whatever keep_special_tags says.
    s.raw_text = tok.decode(s.emitted);
    s.full_text = text;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // One segment spans the whole input: 24000 samples at 16 kHz end at 1500 ms.
    seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
    s.decode_us = micros_since(t0);
}

taleverk_status run(taleverk_session* session, const float* samples, int32_t n, const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const SenseVoiceModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const SenseVoiceModel& m = *mp;
    auto& s = *static_cast<SenseVoiceSession*>(session);
    // Tested before the results are cleared, so this early return does not reach the step that
    // discards the previous ones.
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.clear_results();
    s.mel_us = s.encode_us = s.decode_us = 0;
    const SenseVoiceHParams& hp = m.hparams;
    warn_long(hp, n, -1);

    const auto t_fe = steady_now();
    const int32_t T = compute_kaldi_fbank(*m.fbank, samples, static_cast<uint64_t>(n), s.features);
    s.mel_us = micros_since(t_fe);
    if (T < 1) {
        log(TALEVERK_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)", n);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    if (taleverk_status st = fresh_compute_context(s, size_t(8) << 20, kMessages)) return st;
    const SenseVoiceEncoderGraph g = build_sensevoice_encoder(s.compute_ctx.get(), m.weights, hp, T, 1, false);
    if (g.log_probs == nullptr || g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Graph inputs have no backing memory until this succeeds, so every tensor write has to follow
    // it.
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, g.graph, kMessages)) return st;
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    if (taleverk_status st = set_prefix_inputs(s, m, g, params, T)) return st;
    if (debug::dump_enabled()) debug::dump_tensor("frontend.in", g.features, "frontend.in");

    const auto t_enc = steady_now();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    s.encode_us = micros_since(t_enc);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    if (debug::dump_enabled()) dump_taps(s.compute_ctx.get(), hp);
    // The output has a row for each prefix position too. They are decoded with the audio frames,
    // so T = 100 gives 104 rows.
    const int32_t V = hp.vocab_size, frames = T + 4;
    s.log_probs.resize(static_cast<size_t>(frames) * V);
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    decode_ctc_output(s, m, params, s.log_probs.data(), frames, V, params != nullptr ? params->language : nullptr, n);
    return TALEVERK_STATUS_OK;
}

namespace {

taleverk_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& m,
                                 const std::vector<std::vector<float>>& features, const std::vector<int32_t>& lengths,
                                 int32_t t_max, int32_t n, const int32_t* counts, int64_t frontend_us,
                                 const taleverk_run_params* params) {
    const SenseVoiceHParams& hp = m.hparams;
    bool needs_masks = false;
    for (int32_t i = 0; i < n; ++i) {
        // Masks are requested only if some item is shorter than the longest; equal lengths need no
        // padding.
        needs_masks |= lengths[static_cast<size_t>(i)] != t_max;
        warn_long(hp, counts[i], i);
    }
    const size_t row = static_cast<size_t>(hp.d_input);
    // Refilling the whole buffer with zeros clears values from earlier runs. With lengths 30 and
    // 50, item 0 fills rows 0 to 29, rows 30 to 49 stay zero, and item 1 starts at row 50.
    s.features.assign(static_cast<size_t>(n) * t_max * row, 0.0f);
    for (int32_t i = 0; i < n; ++i)
        std::copy(features[static_cast<size_t>(i)].begin(), features[static_cast<size_t>(i)].end(),
                  s.features.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * t_max * row));
    if (taleverk_status st = fresh_compute_context(s, size_t(8) << 20, kMessages)) return st;
    const SenseVoiceEncoderGraph g = build_sensevoice_encoder(s.compute_ctx.get(), m.weights, hp, t_max, n, needs_masks);
    if (g.log_probs == nullptr || g.graph == nullptr || g.features == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, g.graph, kMessages)) return st;
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    // One set of params serves the batch: a single language row and a single normalisation row
    // apply to all items.
    if (taleverk_status st = set_prefix_inputs(s, m, g, params, t_max)) return st;
    std::vector<int32_t> item_frames(static_cast<size_t>(n));
    // Valid frames include the four prefix rows: length 30 in a batch padded to 50 has 34 valid
    // frames out of 54.
    for (int32_t i = 0; i < n; ++i) item_frames[static_cast<size_t>(i)] = lengths[static_cast<size_t>(i)] + 4;
    if (needs_masks) {
        fill_additive_padding_mask(g.attn_mask, item_frames, t_max + 4, n);
        fill_binary_padding_mask(g.conv_mask, item_frames, t_max + 4, n);
    }
    const auto t_enc = steady_now();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    const int64_t enc_us = micros_since(t_enc);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    const int32_t V = hp.vocab_size;
    // Items lie a full padded width apart, however short they are.
    const int64_t stride = int64_t{t_max + 4} * V;
    s.log_probs.resize(static_cast<size_t>(stride) * n);
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    const char* language = params != nullptr ? params->language : nullptr;
    return run_encoded_batch(s, n, s.log_probs.data(), stride, enc_us, frontend_us,
                             [&](int32_t i, const float* lp) {
                                 // Decoding stops at the item's own frame count, so padded frames
                                 // can't emit tokens.
                                 const int32_t frames = item_frames[static_cast<size_t>(i)];
                                 // Clears times left on the session; the batch's shared front-end
                                 // and encoder times are passed on separately as totals.
                                 s.mel_us = s.encode_us = 0;
                                 decode_ctc_output(s, m, params, lp, frames, V, language, counts[i]);
                                 return TALEVERK_STATUS_OK;
                             });
}

}  // namespace

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const SenseVoiceModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const SenseVoiceModel& m = *mp;
    auto& s = *static_cast<SenseVoiceSession*>(session);
    debug::init_dump_dir();

    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int32_t> lengths(static_cast<size_t>(n), 0);
    const auto t_fe = steady_now();
    // Both vectors are sized beforehand and each index writes only its own slots, so the workers
    // need no lock. A null, empty or too short item returns false.
    const bool all_ok = parallel_for(n, s.n_threads, [&](int64_t i) {
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        const size_t k = static_cast<size_t>(i);
        lengths[k] = compute_kaldi_fbank(*m.fbank, samples[i], static_cast<uint64_t>(counts[i]), features[k]);
        return lengths[k] > 0;
    });
    const int64_t frontend_us = micros_since(t_fe);
    // Dumps compare item by item: they take the one-by-one road too.
    if (!all_ok || debug::dump_enabled())
        return run_serial_batch(s, samples, counts, n, [&](const float* x, int32_t count) {
            // The features computed above are dropped here and each item goes through the front
            // end again, where the single run checks it by itself.
            return run(&s, x, count, params);
        });
    // Every length is at least 1 by now, so t_max is positive.
    int32_t t_max = 0;
    for (int32_t len : lengths) t_max = std::max(t_max, len);
    return run_batch_encode(s, m, features, lengths, t_max, n, counts, frontend_us, params);
}

}  // namespace tvk::sensevoice
