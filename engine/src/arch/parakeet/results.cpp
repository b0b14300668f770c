// The single-utterance run: features, the encoder graph's inputs, one
// computation, greedy decoding, and the result with tokens, words and one
// segment at the requested timestamp granularity.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "batch.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "run.h"
#include "graph_threads.h"

namespace tvk::parakeet {
namespace {

// The masks are added to attention scores before the soft-max: 0 leaves a key visible, and minus
// infinity gives it zero weight.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr size_t kMiB = size_t{1} << 20;

int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

// Plain ASCII ranges keep the test independent of the locale and defined for negative char values,
// which the bytes of UTF-8 text can have.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Per item a row of `width` floats: 1.0 over the first min(n, width).
void fill_rows(ggml_tensor* t, const std::vector<int64_t>& counts) {
    // A graph built without this mask has a null tensor, so callers can pass every optional input
    // without checking.
    if (t == nullptr) return;
    const int64_t width = t->ne[1];
    std::vector<float> v(static_cast<size_t>(width) * counts.size(), 0.0f);
    // Clamping keeps each fill inside its own row. With width 5, counts {3, 9} give 1 1 1 0 0 and
    // then 1 1 1 1 1; a negative count leaves its row at zero.
    for (size_t i = 0; i < counts.size(); ++i)
        std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(i * width), std::clamp<int64_t>(counts[i], 0, width), 1.0f);
    set_input(t, v);
}

}  // namespace

// The steady clock has no calendar meaning, so only differences between two calls are useful, but
// wall-clock changes cannot disturb them.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_input(ggml_tensor* t, const std::vector<float>& v) {
    // Copies the smaller of the two sizes, so neither side is overrun. A vector that is too short
    // leaves the tensor's tail unwritten, which means callers must size it to the whole tensor.
    // Needs an allocated tensor.
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(v.size() * sizeof(float), ggml_nbytes(t)));
}

taleverk_status fill_prompt_input(ggml_tensor* t, const ParakeetHparams& hp, const char* language, int32_t items,
                                  const char* who) {
    // A graph without a prompt input accepts any language, since the name is not even looked up.
    if (t == nullptr) return TALEVERK_STATUS_OK;
    const int32_t id = lookup_prompt_id(hp, language);
    if (id < 0) {
        // A null language can also get here, when the model has no default prompt. It must not
        // reach a %s conversion, so a fixed word is printed without quotes.
        const bool named = language != nullptr;
        log(TALEVERK_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", who, named ? "\"" : "",
            named ? language : "<null>", named ? "\"" : "");
        return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    const int32_t classes = static_cast<int32_t>(t->ne[0]);
    if (!fill_prompt_one_hot(one_hot, classes, static_cast<int32_t>(t->ne[1]), items, {id})) {
        log(TALEVERK_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", who, id, classes);
        // The id comes from the model's own prompt table, not from the caller, so an id outside
        // the tensor's classes is reported as a bad model file.
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    set_input(t, one_hot);
    return TALEVERK_STATUS_OK;
}

void dump_encoder_graph(const EncoderGraph& g, bool with_inputs) {
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (with_inputs) {
        debug::dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
        if (g.chunk_mask_in) debug::dump_tensor("enc.attn.chunked_mask", g.chunk_mask_in, "encoder.attn.chunked_mask");
    }
    debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    // The names follow the order of block0_taps, so the two must change together.
    const char* taps[] = {"ff1", "attn", "conv", "ff2", "out"};
    for (size_t i = 0; i < 5; ++i) {
        if (g.block0_taps[i] == nullptr) continue;
        const std::string name = std::string("enc.block.0.") + taps[i];
        const std::string label = std::string("encoder.block0.") + taps[i];
        debug::dump_tensor(name.c_str(), g.block0_taps[i], label.c_str());
    }
    if (g.mid_block_out) debug::dump_tensor(ggml_get_name(g.mid_block_out), g.mid_block_out, "encoder.block.mid.out");
    // In a shallow encoder the middle and last block can be the same tensor, which is then dumped
    // once.
    if (g.last_block_out && g.last_block_out != g.mid_block_out)
        debug::dump_tensor(ggml_get_name(g.last_block_out), g.last_block_out, "encoder.block.last.out");
    if (with_inputs) {
        debug::dump_tensor("enc.final", g.encoder_out, "encoder.final");
        if (g.prompted_out) debug::dump_tensor("enc.prompted", g.prompted_out, "encoder.prompted");
    }
}

// Hides special tokens and pieces shaped like a locale tag: 2 or 3 lower-case letters, a dash,
// then 2 to 4 letters of either case. "<en-US>" and "<zh-Hans>" match; "<en>" has no dash and
// "<en-419>" has digits, so neither matches on shape alone.
bool is_hidden_tag(const Tokenizer& tok, int32_t id) {
    if (tok.is_special(id)) return true;
    const std::string& p = tok.id_to_token(id);
    // Seven is the shortest match, two brackets around 2 + 1 + 2 characters. Testing the size
    // first also keeps front() and back() off an empty string.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const std::string inner = p.substr(1, p.size() - 2);
    const size_t dash = inner.find('-');
    if (dash == std::string::npos || dash < 2 || dash > 3) return false;
    for (size_t i = 0; i < dash; ++i)
        if (!is_lower(inner[i])) return false;
    const size_t rest = inner.size() - dash - 1;
    if (rest < 2 || rest > 4) return false;
    for (size_t i = dash + 1; i < inner.size(); ++i)
        if (!is_letter(inner[i])) return false;
    return true;
}

void normalize_spaces(std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Collapses runs of spaces first, so at most one is left at either end for the trim below: "
    // a   b " becomes "a b". Tabs and newlines are kept as they are.
    for (char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
    const size_t a = out.find_first_not_of(' ');
    if (a == std::string::npos) {
        text.clear();
        return;
    }
    text = out.substr(a, out.find_last_not_of(' ') - a + 1);
}

int32_t lookup_prompt_id(const ParakeetHparams& hp, const char* language) {
    if (!hp.has_prompts) return -1;
    // The fallback is for a missing or empty language only. A name that is given but unknown
    // returns -1, so the run fails instead of silently using another language. The match is exact,
    // including case.
    if (language == nullptr || language[0] == '\0') {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i)
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
}

// Lays the values out as items, then frames, then classes, the class index moving fastest to match
// ne[0] of the tensor. With 4 classes, 2 frames and id 2, the second item sets elements 10 and 14.
// On false, out may be partly filled and must not be used.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t frames, int32_t items,
                         const std::vector<int32_t>& ids) {
    const int32_t P = std::max(n_prompts, 0), Tp = std::max(frames, 0), n = std::max(items, 0);
    out.assign(static_cast<size_t>(n) * Tp * P, 0.0f);
    if (ids.empty()) return false;
    for (int32_t j = 0; j < n; ++j) {
        // Items beyond the end of ids share the first id, which lets a single language serve a
        // whole batch.
        const int32_t id = static_cast<size_t>(j) < ids.size() ? ids[static_cast<size_t>(j)] : ids[0];
        if (id < 0 || id >= P) return false;
        for (int32_t t = 0; t < Tp; ++t) out[(static_cast<size_t>(j) * Tp + t) * P + id] = 1.0f;
    }
    return true;
}

SubsampledLengths subsampled_lengths(const ParakeetHparams& hp, int64_t n_samples, int64_t n_mel_frames) {
    SubsampledLengths r;
    if (hp.kestrel_masking)
        r.b = hp.hop_length == 0 ? 0 : hp.hop_length == -1 ? -n_samples : n_samples / hp.hop_length;
    else
        r.b = n_mel_frames;
    // Each of three stride-2 stages maps n to (n - c) / 2 + 1. With c = 1 that rounds up, so 100
    // gives 50, 25, 13; with c = 0 it gives 51, 26, 14. These must agree with the padding of the
    // encoder's convolutions, or the masks will cover the wrong frames.
    const int64_t c = hp.att_context_style == ChunkedLimited ? 0 : 1;
    r.l1 = (r.b - c) / 2 + 1;
    r.l2 = (r.l1 - c) / 2 + 1;
    r.l3 = (r.l2 - c) / 2 + 1;
    return r;
}

void fill_extent_mask(ggml_tensor* t, const std::vector<int32_t>& mel_frames, int32_t divisor) {
    std::vector<int64_t> counts;
    // For positive F this is F / divisor rounded up: 100 mel frames give 25 at divisor 4 and 13 at
    // divisor 8.
    for (int32_t F : mel_frames) counts.push_back((static_cast<int64_t>(F) - 1) / divisor + 1);
    fill_rows(t, counts);
}

// Fills two sorts of mask: the valid ones follow the lengths from subsampled_lengths, the extent
// ones each item's mel frame count. Returns the usable encoder frames per item, which run_single
// passes to the decoder so that padding is not decoded.
std::vector<int32_t> fill_length_masks(const EncoderGraph& g, const std::vector<SubsampledLengths>& lengths,
                                       const std::vector<int32_t>& mel_frames, int32_t T) {
    const int32_t n = static_cast<int32_t>(lengths.size());
    std::vector<int32_t> E(lengths.size());
    std::vector<int64_t> l1, l2, l3;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The graph's frame count T is the upper bound, because a length derived from samples can
        // exceed what the tensor holds. l1 to l3 stay unclamped here, since fill_rows limits them
        // to each mask's width.
        E[i] = static_cast<int32_t>(std::clamp<int64_t>(lengths[i].l3, 0, T));
        l1.push_back(lengths[i].l1);
        l2.push_back(lengths[i].l2);
        l3.push_back(lengths[i].l3);
    }
    fill_additive_padding_mask(g.attn_pad_mask_in, E, T, n);
    fill_binary_padding_mask(g.conv_pad_mask_in, E, T, n);
    fill_rows(g.subsample_masks.valid_s1, l1);
    fill_rows(g.subsample_masks.valid_s2, l2);
    fill_rows(g.subsample_masks.valid_s3, l3);
    fill_extent_mask(g.subsample_masks.extent_s2, mel_frames, 4);
    fill_extent_mask(g.subsample_masks.extent_s3, mel_frames, 8);
    return E;
}

std::vector<float> fill_speaker_masks(const std::vector<float>& activity, float pad, int32_t t_pre,
                                      const std::vector<int32_t>& kept, int32_t length) {
    std::vector<float> v(static_cast<size_t>(std::max(t_pre, 0)), pad);
    const size_t n = v.size();
    // Activity is aligned at the end: a short list is padded in front, a long one loses its oldest
    // entries. Three values a, b, c over t_pre = 5 give pad, pad, a, b, c.
    if (activity.size() < n)
        std::copy(activity.begin(), activity.end(), v.end() - static_cast<std::ptrdiff_t>(activity.size()));
    else
        std::copy(activity.end() - static_cast<std::ptrdiff_t>(n), activity.end(), v.begin());
    // Without a selection the result has t_pre entries and length is ignored. Otherwise entry i
    // takes the value of frame kept[i]: in the example above, kept {2, 4} with length 3 gives a,
    // c, pad.
    if (kept.empty()) return v;
    std::vector<float> out(static_cast<size_t>(std::max(length, 0)), pad);
    for (size_t i = 0; i < kept.size() && i < out.size(); ++i)
        if (kept[i] >= 0 && static_cast<size_t>(kept[i]) < n) out[i] = v[static_cast<size_t>(kept[i])];
    return out;
}

// Builds a mask for attention computed chunk by chunk: N chunks of C queries, each seeing W keys,
// its own chunk and the B before it. This needs N * C * W values instead of T * T. T = 5, C = 2, B
// = 1 gives N = 3 and W = 4, so 24 values.
std::vector<float> fill_blocked_chunk_mask(int32_t T, int32_t C, int32_t B) {
    if (C <= 0) return {};
    const int64_t W = static_cast<int64_t>(C) * (B + 1), N = (static_cast<int64_t>(T) + C - 1) / C;
    std::vector<float> m(static_cast<size_t>(N * C * W), kNegInf);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t q = 0; q < C; ++q) {
            float* row = m.data() + (n * C + q) * W;
            // Queries that only fill up the last chunk still need one visible key, as a soft-max
            // over nothing but minus infinity yields NaN.
            if (n * C + q >= T) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t w = 0; w < W; ++w) {
                // Turns a window column into an absolute frame. With C = 2 and B = 1, chunk 0
                // covers keys -2 to 1 and opens only the last two columns; chunk 2 covers 2 to 5,
                // and with T = 5 the last column stays closed.
                const int64_t key = (n - B) * C + w;
                if (key >= 0 && key < T) row[w] = 0.0f;
            }
        }
    return m;
}

std::vector<float> fill_full_chunk_mask(int32_t T, int32_t left, int32_t right) {
    // Requires right >= 0, since C is a divisor. The left context is rounded down to whole chunks:
    // left 5 with right 1 gives C = 2 and B = 2, so frame 6 of 10 sees frames 2 to 7.
    const int64_t C = static_cast<int64_t>(right) + 1, B = left / C;
    std::vector<float> m(static_cast<size_t>(T) * T, kNegInf);
    for (int64_t i = 0; i < T; ++i) {
        const int64_t r = i / C, lo = std::max<int64_t>(r - B, 0) * C, hi = std::min<int64_t>((r + 1) * C, T);
        for (int64_t j = lo; j < hi; ++j) m[static_cast<size_t>(i * T + j)] = 0.0f;
    }
    return m;
}

std::vector<float> fill_chunk_rc_mask(int32_t n, int32_t C, int32_t left, int32_t right, int32_t valid) {
    std::vector<float> m(static_cast<size_t>(n) * n, kNegInf);
    for (int64_t i = 0; i < n; ++i) {
        float* row = m.data() + i * n;
        if (i >= valid || C <= 0) {
            // Padding frames keep one key so the soft-max stays finite; the
            // convolution's pad mask zeroes them before they can spread.
            row[0] = 0.0f;
            continue;
        }
        // Here left counts frames back from the chunk's start, and right counts frames past its
        // end. With C = 4, left 4 and right 2, frame 5 has h = 4 and sees keys 0 to 9, cut short
        // by n and valid. C <= 0 was caught above, so the division is defined.
        const int64_t h = (i / C) * C, hi = std::min<int64_t>(h + C - 1 + right, n - 1);
        for (int64_t j = std::max<int64_t>(h - left, 0); j <= hi; ++j)
            if (j < valid) row[j] = 0.0f;
    }
    return m;
}

// Puts the transducer back to the start of an utterance; -1 means that no token has been emitted
// yet. All four fields belong together, since an old token or offset beside a fresh LSTM state
// would mix two utterances.
void reset_decoder_state(ParakeetSession& s, const ParakeetModel& m) {
    init_lstm_state(s.lstm, m.hparams.pred_n_layers, m.hparams.pred_hidden);
    s.last_token = -1;
    s.frame_offset = 0;
    s.first_step = true;
}

// Reduces a full result to the requested detail, so it must run after tokens, words and segments
// are complete. Whenever a list is cleared, the indices and counts that refer to it are zeroed
// too, so no entry points into an empty list. Token detail leaves everything in place, and the
// text survives at every level.
int32_t apply_timestamp_kind(taleverk_session& s, int32_t requested) {
    const int32_t kind = requested == TALEVERK_TIMESTAMPS_AUTO ? TALEVERK_TIMESTAMPS_TOKEN : requested;
    if (kind == TALEVERK_TIMESTAMPS_NONE || kind == TALEVERK_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        for (SegmentEntry& g : s.segments) {
            // Without timestamps the segment itself stays, because it still carries the text.
            if (kind == TALEVERK_TIMESTAMPS_NONE) g.t0_ms = g.t1_ms = 0;
            g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
        }
    } else if (kind == TALEVERK_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (WordEntry& w : s.words) w.first_token = w.n_tokens = 0;
        for (SegmentEntry& g : s.segments) g.first_token = g.n_tokens = 0;
    }
    s.returned_timestamp_kind = kind;
    s.has_result = 1;
    return kind;
}

// Appends to the session's lists without clearing them. They must be empty on entry, because a
// word's first_token is used as an index into both s.tokens and the local ids.
void build_result(ParakeetSession& s, const ParakeetModel& m, const taleverk_run_params* params) {
    const ParakeetHparams& hp = m.hparams;
    const Tokenizer& tok = m.vocab;
    // Milliseconds per encoder frame. At 80 ms, a token at frame 3 with duration 2 runs from 240
    // to 400 ms.
    const double x = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool keep_tags = params != nullptr && params->keep_special_tags != 0;
    std::vector<int32_t> ids, all;
    for (const DecodedToken& d : s.decoded) {
        // Hidden tags are recorded here before the filter, so raw_text includes them while
        // full_text, words and token entries do not.
        all.push_back(d.id);
        if (!keep_tags && is_hidden_tag(tok, d.id)) continue;
        TokenEntry t;
        t.id = d.id;
        t.text = tok.decode(&d.id, 1);
        t.p = d.score;
        t.t0_ms = round_ms(x * d.frame);
        t.t1_ms = round_ms(x * (d.frame + d.duration));
        s.tokens.push_back(std::move(t));
        ids.push_back(d.id);
    }
    // When no visible token is left, no segment is added and the texts and has_result are not
    // touched here.
    if (s.tokens.empty()) return;
    const std::string mark = "\xE2\x96\x81";
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        const std::string& piece = tok.id_to_token(s.tokens[i].id);
        // The first token opens a word even without the mark, which guarantees that s.words.back()
        // exists below. Later pieces without the mark extend the current word.
        const bool opens = i == 0 || (piece.size() > 2 && piece.compare(0, 3, mark) == 0);
        if (opens) {
            WordEntry w;
            w.first_token = static_cast<int32_t>(i);
            w.t0_ms = s.tokens[i].t0_ms;
            s.words.push_back(w);
        }
        WordEntry& w = s.words.back();
        w.n_tokens += 1;
        w.t1_ms = s.tokens[i].t1_ms;
        s.tokens[i].word_index = static_cast<int32_t>(s.words.size() - 1);
    }
    for (WordEntry& w : s.words) {
        // Decodes the word's tokens together instead of joining their texts, so characters split
        // across pieces can come out whole. The space that the word mark may leave in front is
        // dropped.
        w.text = tok.decode(ids.data() + w.first_token, w.n_tokens);
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    }
    SegmentEntry g;
    g.text = tok.decode(ids);
    normalize_spaces(g.text);
    g.t0_ms = s.tokens.front().t0_ms;
    g.t1_ms = s.tokens.back().t1_ms;
    g.n_words = static_cast<int32_t>(s.words.size());
    g.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.full_text = g.text;
    s.raw_text = tok.decode(all);
    s.segments.push_back(std::move(g));
    // Comes last, because it may clear the tokens and words that the segment's times and counts
    // were taken from.
    apply_timestamp_kind(s, params != nullptr ? params->timestamps : TALEVERK_TIMESTAMPS_AUTO);
}

taleverk_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& m, const taleverk_run_params* params,
                                      const float* enc, int32_t T, int32_t d, int32_t batch_index,
                                      const char* dump_name) {
    if (debug::dump_enabled() && enc != nullptr && T > 0) {
        std::string name = dump_name != nullptr && dump_name[0] != '\0' ? dump_name : "dec.enc_out";
        // A negative batch_index means a single run and leaves the name alone; index 2 appends
        // ".b2".
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[] = {T, d};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * d, shape, 2,
                             dump_name != nullptr && dump_name[0] != '\0' ? "decoder.enc_out_prompted"
                                                                           : "decoder.enc_out");
    }
    s.decoded.clear();
    const int64_t start = now_us();
    taleverk_status st = TALEVERK_STATUS_OK;
    switch (m.decoder.head_kind) {
        case Tdt: st = decode_tdt(m.decoder, enc, T, d, s.n_threads, s.decoded); break;
        case Rnnt: st = decode_rnnt(m.decoder, enc, T, d, s.n_threads, s.decoded); break;
        case Ctc: st = decode_ctc(m.decoder, enc, T, d, s.n_threads, s.decoded); break;
        default: break;
    }
    if (st != TALEVERK_STATUS_OK) return st;
    // Written only on success and before the result is built, so it measures the decoder alone.
    s.decode_us = now_us() - start;
    build_result(s, m, params);
    return TALEVERK_STATUS_OK;
}

taleverk_status run_single(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                           const taleverk_run_params* params, const SpeakerSupervision* sup) {
    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    const ParakeetHparams& hp = m.hparams;
    if (!m.frontend) {
        log(TALEVERK_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    int64_t t0 = now_us();
    int32_t n_mels = 0, F = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, n_mels, F, s.n_threads)) {
        log(TALEVERK_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", taleverk_status_string(st));
        return st;
    }
    s.n_mel_frames = F;
    s.mel_us = now_us() - t0;
    // With mode false the supervision is applied to the features themselves, and the encoder graph
    // runs without speaker masks from kernel mode.
    if (sup != nullptr && !sup->mode) {
        const int32_t f = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
        const auto& a = sup->speaker_activity;
        for (int32_t r = 0; r < n_mels; ++r)
            for (int32_t j = 0; j < F; ++j) {
                float& v = s.mel[static_cast<size_t>(r) * F + j];
                // One activity entry covers f mel frames, so with f = 8 frame 17 reads entry 2.
                const size_t k = static_cast<size_t>(j / f);
                // An exact zero becomes the fill value whatever the activity says. Other values
                // are cleared when the entry is missing or not above the threshold; the negated
                // comparison also treats NaN as inactive.
                if (v == 0.0f)
                    v = sup->fill;
                else if (k >= a.size() || !(a[k] > sup->threshold))
                    v = 0.0f;
            }
    }
    if (s.compute_ctx) {
        // Must come before the context is freed, since a chunk graph kept by a stream may still
        // point to tensors in it. A single run therefore ends any stream state held by the
        // session.
        s.reset_streaming_state();
        s.compute_ctx.reset();
    }
    s.compute_ctx.reset(graph_context(4 * kMiB));
    if (!s.compute_ctx) {
        log(TALEVERK_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    const bool kernel_mode = sup != nullptr && sup->mode;
    std::vector<int32_t> kept;
    if (kernel_mode) {
        // The copy switches sample-based counting off, so the limit follows the F mel frames that
        // really enter the graph. For F = 100 and c = 1 it is 13, and kept frames outside 0 to 12
        // are dropped.
        ParakeetHparams frames_only = hp;
        frames_only.kestrel_masking = false;
        const int64_t l3 = subsampled_lengths(frames_only, n_samples, F).l3;
        for (int32_t k : sup->kept_frames)
            if (k >= 0 && k < l3) kept.push_back(k);
    }
    EncoderInputOptions opts;
    opts.length_masking = hp.kestrel_masking;
    opts.kernel_mode = kernel_mode;
    opts.n_kept_frames = static_cast<int32_t>(kept.size());
    EncoderGraph g = build_encoder(s.compute_ctx.get(), m.weights, hp, F, session_kv_type(s), m.backend_name.c_str(),
                                   nullptr, 1, opts);
    if (g.graph == nullptr || g.mel_in == nullptr || g.output == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Fails openly instead of running without the speaker masks that the caller asked for.
    if (kernel_mode && g.spk_mask_in == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // Inputs can be written only after this, because graph tensors have no storage until the
    // scheduler allocates them.
    if (taleverk_status st = allocate_graph(s, m, g.graph, "parakeet run: ggml_backend_sched_new failed",
                                            "parakeet run: ggml_backend_sched_alloc_graph failed"))
        return st;
    set_input(g.mel_in, s.mel);
    const int32_t T = static_cast<int32_t>(g.output->ne[1]);
    // -1 means that no length masks are in use, and the decoder then gets all T frames.
    int32_t E = -1;
    if (hp.kestrel_masking) E = fill_length_masks(g, {subsampled_lengths(hp, n_samples, F)}, {F}, T)[0];
    if (sup != nullptr && g.spk_mask_in != nullptr) {
        const int32_t t_pre = static_cast<int32_t>(g.spk_mask_in->ne[1]);
        const int32_t n_pre = static_cast<int32_t>(g.pre_encode_out->ne[1]);
        // n_pre is the frame count before any selection and t_pre the width of the mask input.
        // Frames without data count as speaker active (1) and background silent (0).
        set_input(g.spk_mask_in, fill_speaker_masks(sup->speaker_activity, 1.0f, n_pre, kept, t_pre));
        set_input(g.bg_mask_in, fill_speaker_masks(sup->background_activity, 0.0f, n_pre, kept, t_pre));
        if (g.kept_frames_in != nullptr)
            ggml_backend_tensor_set(g.kept_frames_in, kept.data(), 0, kept.size() * sizeof(int32_t));
    }
    if (taleverk_status st = fill_prompt_input(g.prompt_one_hot_in, hp, params != nullptr ? params->language : nullptr,
                                               1, "parakeet run"))
        return st;
    if (g.pos_emb_in != nullptr) {
        const int32_t R = static_cast<int32_t>(g.pos_emb_in->ne[1]);
        // The default is the middle row of the table, so R = 199 gives 99. Blocked chunk attention
        // instead uses the last column of its key window, and a limited context outside
        // ChunkedLimited uses the left limit.
        int32_t X = (R - 1) / 2;
        if (g.blocked_chunk_mask)
            X = static_cast<int32_t>(g.chunk_mask_in->ne[0]) - 1;
        else if (hp.att_context_style != ChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0)
            X = hp.att_context_left;
        fill_position_table(s.pos_table, s.inv_freq, hp.d_model, R, X);
        set_input(g.pos_emb_in, s.pos_table);
    }
    if (g.chunk_mask_in != nullptr) {
        const int32_t C = hp.att_context_right + 1;
        // The mask must have the layout the graph was built for: chunk by window when blocked,
        // otherwise T by T.
        if (g.blocked_chunk_mask)
            set_input(g.chunk_mask_in, fill_blocked_chunk_mask(T, C, hp.att_context_left / C));
        else
            set_input(g.chunk_mask_in, fill_full_chunk_mask(T, hp.att_context_left, hp.att_context_right));
    }
    t0 = now_us();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    s.encode_us = now_us() - t0;
    // Cleared here because decode_encoder_output sets it only on success; a failed decode would
    // otherwise leave the time of an earlier run.
    s.decode_us = 0;
    if (debug::dump_enabled()) {
        dump_encoder_graph(g, true);
        if (g.prompted_out && E < 0) debug::dump_tensor("dec.enc_out", g.encoder_out, "decoder.enc_out");
    }
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    if (d <= 0 || T <= 0) {
        log(TALEVERK_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_out.resize(static_cast<size_t>(d) * T);
    // Copies the output to host memory, since the tensor may live on another backend while the
    // decoders take a plain float pointer.
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    return decode_encoder_output(s, m, params, s.enc_out.data(), E >= 0 ? E : T, d, -1,
                                 hp.has_prompts ? "dec.enc_out_prompted" : nullptr);
}

}  // namespace tvk::parakeet
