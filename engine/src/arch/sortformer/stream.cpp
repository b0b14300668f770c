// Streaming diarisation: the stream configuration (defaults, presets, the
// environment), the chunk loop, the FIFO and speaker-cache update after each
// chunk, and the compression that keeps the cache bounded.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "sortformer.h"

namespace tvk::sortformer {
namespace {

// Columns follow StreamPreset: chunk_len, rc, fifo_len, spkcache_update_period, spkcache_len,
// unused. "small" has no index below, so it can be reached only by name through the environment.
constexpr StreamPreset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188, 0},
    {"high_latency", 124, 1, 124, 124, 188, 0},
    {"low_latency", 6, 7, 188, 144, 188, 0},
    {"small", 20, 1, 10, 20, 24, 0},
};
constexpr const char* kPresetByIndex[] = {nullptr, "very_high_latency", "high_latency", "low_latency"};
constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// An unknown name changes nothing and reports nothing. lc is not part of a preset and keeps its
// value.
void apply_preset(StreamConfig& c, const char* name) {
    for (const StreamPreset& p : kPresets)
        if (std::strcmp(p.name, name) == 0) {
            c.chunk_len = p.chunk_len;
            c.rc = p.rc;
            c.fifo_len = p.fifo_len;
            c.spkcache_update_period = p.spkcache_update_period;
            c.spkcache_len = p.spkcache_len;
        }
}

// An unset, empty or non-numeric variable leaves the field alone, while "12abc" gives 12. Negative
// numbers are stored too and left for check_stream_config to refuse.
void env_int(const char* var, int32_t& field) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v) return;  // no leading number
    field = static_cast<int32_t>(n);
}

// Scores in a total order: NaN below everything, so a broken model cannot
// break a sort.
float rank(float v) { return std::isnan(v) ? -kInf : v; }

// Equal scores go to the lower index, so the partial sorts below give the same choice on every
// run.
bool higher(float a, int32_t ia, float b, int32_t ib) {
    const float ra = rank(a), rb = rank(b);
    return ra != rb ? ra > rb : ia < ib;
}

bool compress_dumping() {
    if (!debug::dump_enabled()) return false;
    const char* v = std::getenv("TALEVERK_SORTFORMER_COMPRESS_DUMP");
    return v != nullptr && *v != '\0';
}

void dump_rows(const char* fmt, int32_t count, const std::vector<float>& v, int64_t rows, int64_t cols) {
    char name[64];
    std::snprintf(name, sizeof name, fmt, count);
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape, cols > 1 ? 2 : 1, "compress");
}

}  // namespace

// Later sources win: model values, then the preset index, then the preset named in the
// environment, then the single variables. For example, high_latency with a chunk length of 50 from
// the environment keeps its FIFO of 124. The model's fifo_len is taken unchecked because 0 is a
// valid length.
StreamConfig resolve_stream_config(const HParams& hp, int32_t preset_index) {
    StreamConfig c;
    c.chunk_len = hp.stream_chunk_len >= 1 ? hp.stream_chunk_len : 188;
    c.fifo_len = hp.stream_fifo_len;
    c.spkcache_len = hp.stream_spkcache_len >= 1 ? hp.stream_spkcache_len : 188;
    c.spkcache_update_period = hp.stream_update_period >= 1 ? hp.stream_update_period : 188;
    if (preset_index >= 1 && preset_index <= 3) apply_preset(c, kPresetByIndex[preset_index]);
    if (const char* p = std::getenv("TALEVERK_SORTFORMER_STREAM_PRESET"); p != nullptr && *p != '\0')
        apply_preset(c, p);
    env_int("TALEVERK_SORTFORMER_STREAM_CHUNK_LEN", c.chunk_len);
    env_int("TALEVERK_SORTFORMER_STREAM_FIFO_LEN", c.fifo_len);
    env_int("TALEVERK_SORTFORMER_STREAM_SPKCACHE_LEN", c.spkcache_len);
    env_int("TALEVERK_SORTFORMER_STREAM_UPDATE_PERIOD", c.spkcache_update_period);
    env_int("TALEVERK_SORTFORMER_STREAM_RC", c.rc);
    env_int("TALEVERK_SORTFORMER_STREAM_LC", c.lc);
    return c;
}

const char* check_stream_config(const StreamConfig& c, int32_t S) {
    if (c.chunk_len < 1) return "chunk_len";
    if (c.spkcache_len < 1) return "spkcache_len";
    if (c.spkcache_update_period < 1) return "spkcache_update_period";
    if (c.fifo_len < 0) return "fifo_len";
    if (c.lc < 0) return "lc";
    if (c.rc < 0) return "rc";
    if (c.first_chunk_frames < 0) return "first_chunk_frames";
    if (c.chunk_left_frames < 0) return "chunk_left_frames";
    if (c.drop_frames < 0) return "drop_frames";
    // The most frames a compression can see: the cache, the whole FIFO and
    // one chunk's new frames (a first chunk's feature frames bound its
    // encoder frames), plus the silence rows. No real cell may reach the
    // empty-slot index.
    const int64_t chunk = std::max<int64_t>(c.chunk_len, c.first_chunk_frames) + 1;
    // Summed in 64 bits so that large settings cannot wrap past the test. The defaults with 4
    // speakers give 4 * (188 + 0 + 189 + 3) = 1520, far below 99999.
    const int64_t cells =
        int64_t{std::max(S, 1)} * (int64_t{c.spkcache_len} + c.fifo_len + chunk + c.spkcache_sil_frames_per_spk);
    if (c.max_index < 1 || cells >= c.max_index) return "spkcache_len, fifo_len and chunk_len together";
    return nullptr;
}

// Clearing mean_sil_emb to E zeros also sets the width that compress_spkcache copies for silence
// rows. The chunk and window buffers are left alone because they are refilled for each chunk.
void reset_stream_state(StreamState& st, int32_t E) {
    st.spkcache.clear();
    st.spkcache_preds.clear();
    st.spkcache_frames = 0;
    st.spkcache_preds_valid = false;
    st.fifo.clear();
    st.fifo_preds.clear();
    st.fifo_frames = 0;
    st.mean_sil_emb.assign(static_cast<size_t>(std::max(E, 0)), 0.0f);
    st.n_sil_frames = 0;
    st.out_preds.clear();
    st.n_out_frames = 0;
    st.compress_count = 0;
}

// For each speaker separately, adds scale * ln 2 to the k best frames. A score of minus infinity
// stays so after the addition, which means a ruled-out frame cannot come back even when k exceeds
// the usable frames.
void boost_topk_scores(std::vector<float>& scores, int32_t N, int32_t S, int32_t k, float scale) {
    if (k < 1 || N < 1) return;
    const int32_t kk = std::min(k, N);
    std::vector<int32_t> order(static_cast<size_t>(N));
    for (int32_t s = 0; s < S; ++s) {
        std::iota(order.begin(), order.end(), 0);
        const auto at = [&](int32_t t) { return scores[static_cast<size_t>(t) * S + s]; };
        std::partial_sort(order.begin(), order.begin() + kk, order.end(),
                          [&](int32_t a, int32_t b) { return higher(at(a), a, at(b), b); });
        for (int32_t i = 0; i < kk; ++i) scores[static_cast<size_t>(order[i]) * S + s] += scale * kLn2;
    }
}

// Reduces the N cached rows to exactly K. Every (speaker, frame) pair is scored, the K best are
// taken over all speakers, and their embeddings are copied in speaker order, then time order. A
// frame picked for two speakers therefore appears twice. spkcache_preds must hold N rows on entry.
void compress_spkcache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E) {
    const int32_t N = st.spkcache_frames, K = cfg.spkcache_len, sil = std::max(cfg.spkcache_sil_frames_per_spk, 0);
    const float theta = cfg.pred_score_threshold;
    const std::vector<float>& P = st.spkcache_preds;
    // Each speaker's share of the cache less its silence rows, in whole frames: K = 188, S = 4 and
    // sil = 3 give 47 - 3 = 44, hence min_pos 22, strong 33 and weak 66.
    const float q = static_cast<float>(K / S - sil);
    const int32_t min_pos = static_cast<int32_t>(std::floor(cfg.min_pos_scores_rate * q));
    const int32_t strong = static_cast<int32_t>(std::floor(cfg.strong_boost_rate * q));
    const int32_t weak = static_cast<int32_t>(std::floor(cfg.weak_boost_rate * q));

    std::vector<float> score(static_cast<size_t>(N) * S);
    for (int32_t t = 0; t < N; ++t) {
        const float* p = P.data() + static_cast<size_t>(t) * S;
        float base = 0.0f;
        for (int32_t s = 0; s < S; ++s) base += std::log(std::max(1.0f - p[s], theta));
        for (int32_t s = 0; s < S; ++s) {
            // The speaker's own log(1 - p) cancels against base, leaving log p plus the others'
            // log(1 - p) plus ln 2. One speaker at 0.9 with the rest at 0 scores about 0.59; two
            // at 0.9 score about -0.80, as 0.1 is raised to theta 0.25. So clear single speech is
            // positive and overlap tends to be negative. The floor theta also keeps the logs
            // finite.
            float v = std::log(std::max(p[s], theta)) - std::log(std::max(1.0f - p[s], theta)) + base + kLn2;
            // Written as a negation so that a NaN probability is ruled out as well.
            if (!(p[s] > 0.5f)) v = -kInf;
            score[static_cast<size_t>(t) * S + s] = v;
        }
    }
    for (int32_t s = 0; s < S; ++s) {
        int32_t positive = 0;
        for (int32_t t = 0; t < N; ++t) positive += score[static_cast<size_t>(t) * S + s] > 0.0f ? 1 : 0;
        // A speaker with too few positive frames keeps its overlapped ones, which may be all there
        // is of that voice. With enough, the frames scoring zero or less are ruled out.
        if (positive < min_pos) continue;
        for (int32_t t = 0; t < N; ++t) {
            float& v = score[static_cast<size_t>(t) * S + s];
            if (P[static_cast<size_t>(t) * S + s] > 0.5f && !(v > 0.0f)) v = -kInf;
        }
    }
    // Rows from K onwards are the latest to arrive, and a small bonus favours them over older rows
    // of similar score.
    if (cfg.scores_boost_latest > 0.0f && K < N)
        for (size_t i = static_cast<size_t>(K) * S; i < score.size(); ++i) score[i] += cfg.scores_boost_latest;
    // The two boosts add up: with the numbers above, a speaker's best 33 frames gain 3 ln 2 (about
    // 2.08) and the next 33 gain ln 2. This lifts each speaker's best frames in the shared
    // ranking.
    boost_topk_scores(score, N, S, strong, 2.0f);
    boost_topk_scores(score, N, S, weak, 1.0f);

    // A cell number is s * M + t. Rows t from N to M - 1 are silence places that score plus
    // infinity, so they are picked ahead of speech: 4 speakers with 3 each take 12 of the K slots.
    const int32_t M = N + sil;
    const auto cell = [&](int32_t x) {
        const int32_t s = x / M, t = x % M;
        return t >= N ? kInf : score[static_cast<size_t>(t) * S + s];
    };
    std::vector<int32_t> cells(static_cast<size_t>(S) * M);
    std::iota(cells.begin(), cells.end(), 0);
    const int32_t chosen = std::min(static_cast<int32_t>(cells.size()), K);
    std::partial_sort(cells.begin(), cells.begin() + chosen, cells.end(),
                      [&](int32_t a, int32_t b) { return higher(cell(a), a, cell(b), b); });
    std::vector<int32_t> slots(static_cast<size_t>(K), cfg.max_index);
    for (int32_t l = 0; l < chosen; ++l) {
        const float v = cell(cells[l]);
        // A ruled-out cell may be among the chosen when usable ones run short; its slot then stays
        // empty.
        if (!(rank(v) == -kInf)) slots[l] = cells[l];
    }
    // Ascending cell numbers group the slots by speaker and keep time order within each. Empty
    // slots go last, because max_index is above any real cell, as check_stream_config ensures.
    std::sort(slots.begin(), slots.end());

    std::vector<float> emb(static_cast<size_t>(K) * E), preds(static_cast<size_t>(K) * S, 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(K)), disabled(static_cast<size_t>(K));
    for (int32_t l = 0; l < K; ++l) {
        const int32_t x = slots[l];
        // Empty slots and silence places are treated alike: the mean silence embedding with zero
        // probabilities. Frame 0 is then only a filler for the dump.
        const bool off = x == cfg.max_index || x % M >= N;
        const int32_t t = off ? 0 : x % M;
        frame_idx[l] = static_cast<float>(t);
        disabled[l] = off ? 1.0f : 0.0f;
        float* e = emb.data() + static_cast<size_t>(l) * E;
        if (off) {
            std::copy_n(st.mean_sil_emb.begin(), E, e);
        } else {
            std::copy_n(st.spkcache.begin() + static_cast<ptrdiff_t>(t) * E, E, e);
            std::copy_n(P.begin() + static_cast<ptrdiff_t>(t) * S, S, preds.begin() + static_cast<ptrdiff_t>(l) * S);
        }
    }
    // P refers to st.spkcache_preds itself, so the dump has to come before the moves below replace
    // it.
    if (compress_dumping()) {
        dump_rows("compress.%03d.input_preds", st.compress_count, P, N, S);
        dump_rows("compress.%03d.frame_idx", st.compress_count, frame_idx, K, 1);
        dump_rows("compress.%03d.is_disabled", st.compress_count, disabled, K, 1);
        dump_rows("compress.%03d.spkcache_preds", st.compress_count, preds, K, S);
    }
    ++st.compress_count;
    st.spkcache = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = K;
}

// Window rows are laid out as f cache, g FIFO, l left context, w new frames and r right context;
// n_chunk covers the last three. The new rows join the FIFO and the output, and overflow moves on
// to the cache.
void streaming_update(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E, const float* chunk_emb,
                      int32_t n_chunk, const float* window_preds, int32_t n_window, int32_t l, int32_t r) {
    const int32_t f = st.spkcache_frames, g = st.fifo_frames;
    // With 190 chunk rows and one context row on each side, w is 188. A short last chunk may leave
    // nothing new, hence the floor at 0.
    const int32_t w = std::max(0, std::min(n_chunk - l - r, n_window - f - g - l));
    const auto rows = [S](const float* base, int32_t from, int32_t count) {
        return std::vector<float>(base + static_cast<ptrdiff_t>(from) * S, base + static_cast<ptrdiff_t>(from + count) * S);
    };
    // Each window predicts the FIFO rows again, so the stored probabilities are replaced, not
    // extended.
    st.fifo_preds = rows(window_preds, f, g);
    const std::vector<float> chunk_preds = rows(window_preds, f + g + l, w);
    // Context rows stay out of the FIFO; otherwise neighbouring chunks would enter the same frames
    // twice.
    st.fifo.insert(st.fifo.end(), chunk_emb + static_cast<ptrdiff_t>(l) * E, chunk_emb + static_cast<ptrdiff_t>(l + w) * E);
    st.fifo_preds.insert(st.fifo_preds.end(), chunk_preds.begin(), chunk_preds.end());
    st.fifo_frames = g + w;

    if (st.fifo_frames > cfg.fifo_len) {
        // Pops at least a whole update period, so compression does not run on each chunk. With
        // low_latency the FIFO first overflows at 192 rows against 188: max(144, 4) = 144 are
        // popped and 48 stay. A fifo_len of 0 empties it completely.
        const int32_t pop =
            std::min(st.fifo_frames, std::max(cfg.spkcache_update_period, st.fifo_frames - cfg.fifo_len));
        const std::vector<float> pop_emb(st.fifo.begin(), st.fifo.begin() + static_cast<ptrdiff_t>(pop) * E);
        const std::vector<float> pop_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop) * S);
        // The running mean of the silent frames' embeddings.
        std::vector<double> sum(static_cast<size_t>(E), 0.0);
        int64_t m = 0;
        for (int32_t t = 0; t < pop; ++t) {
            bool silent;
            if (S < 1) {
                silent = cfg.sil_threshold > 0.0f;
            } else {
                float total = 0.0f;
                for (int32_t s = 0; s < S; ++s) total += pop_preds[static_cast<size_t>(t) * S + s];
                silent = total < cfg.sil_threshold;
            }
            if (!silent) continue;
            ++m;
            for (int32_t c = 0; c < E; ++c) sum[c] += pop_emb[static_cast<size_t>(t) * E + c];
        }
        if (m >= 1) {
            const int64_t n = st.n_sil_frames;
            // Weights the old mean by its frame count: mean 1 over 3 frames and one new frame of 5
            // give (5 + 3) / 4 = 2.
            for (int32_t c = 0; c < E; ++c)
                st.mean_sil_emb[c] = static_cast<float>((sum[c] + double{st.mean_sil_emb[c]} * static_cast<double>(n)) /
                                                        static_cast<double>(std::max<int64_t>(n + m, 1)));
            st.n_sil_frames = n + m;
        }
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + static_cast<ptrdiff_t>(pop) * E);
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop) * S);
        st.fifo_frames -= pop;
        st.spkcache.insert(st.spkcache.end(), pop_emb.begin(), pop_emb.end());
        st.spkcache_frames += pop;
        if (st.spkcache_preds_valid) st.spkcache_preds.insert(st.spkcache_preds.end(), pop_preds.begin(), pop_preds.end());
        if (st.spkcache_frames > cfg.spkcache_len) {
            // Until the first compression the cache has no stored probabilities, so they come from
            // this window: its first f rows are the cache as it was before the pop, and the popped
            // rows follow. Afterwards the stored ones are kept in step by the append above.
            if (!st.spkcache_preds_valid) {
                st.spkcache_preds = rows(window_preds, 0, f);
                st.spkcache_preds.insert(st.spkcache_preds.end(), pop_preds.begin(), pop_preds.end());
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, cfg, S, E);
        }
    }
    // A frame's output is fixed here, once; later windows that predict it again do not change it.
    st.out_preds.insert(st.out_preds.end(), chunk_preds.begin(), chunk_preds.end());
    st.n_out_frames += w;
}

// Runs the whole buffer of W feature frames in one call, starting from a fresh state. Each round
// cuts out a chunk with its context, encodes it, predicts over cache, FIFO and chunk together, and
// lets streaming_update store the new rows.
taleverk_status stream_chunk(StreamState& st, const SortformerCore& core, const char* device_name,
                             GraphScheduler& sched, int32_t n_threads, const StreamConfig& cfg,
                             const float* mel, int32_t n_mels, int32_t W, const AbortHolder* abort) {
    const int32_t R = core.hp.subsampling_factor, S = core.hp.max_speakers, E = core.hp.enc_d_model;
    if (R < 1 || mel == nullptr || cfg.chunk_len < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Done before the remaining checks, so an empty input returns OK with no output rows left from
    // an earlier run.
    reset_stream_state(st, E);
    const bool first_mode = cfg.first_chunk_frames >= 1;
    // This mode trims repeated context with drop_frames and leaves l and r at 0, so lc and rc must
    // be 0 too.
    if (first_mode && (cfg.lc != 0 || cfg.rc != 0)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (const char* field = check_stream_config(cfg, S)) {
        log(TALEVERK_LOG_ERROR, "sortformer streaming: stream configuration out of range: %s", field);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    if (W < 1) return TALEVERK_STATUS_OK;
    int64_t X = 0;
    for (int32_t chunk = 0;; ++chunk) {
        if (abort != nullptr && abort->callback != nullptr && abort->callback(abort->user_data)) {
            if (abort->aborted != nullptr) *abort->aborted = 1;
            return TALEVERK_STATUS_ABORTED;
        }
        int64_t a, b, next;
        int32_t l = 0, r = 0, drop = 0;
        if (!first_mode) {
            // Positions count feature frames. With R = 8, chunk_len 188 and lc = rc = 1, the first
            // chunk covers 0 to 1512 (l = 0, r = 1) and the second starts at 1496 (l = 1). Near
            // the end the right context shrinks to what is left.
            const int64_t left = std::min<int64_t>(X, int64_t{cfg.lc} * R);
            a = X - left;
            const int64_t c = std::min<int64_t>(W, X + int64_t{cfg.chunk_len} * R);
            const int64_t right = std::min<int64_t>(W - c, int64_t{cfg.rc} * R);
            b = c + right;
            l = static_cast<int32_t>((left + R / 2) / R);
            // Rounded up, so a partial right context of 3 frames with R = 8 still counts as one
            // row to leave out.
            r = static_cast<int32_t>((right + R - 1) / R);
            next = c;
        } else if (chunk == 0) {
            a = 0;
            b = next = std::min<int64_t>(W, cfg.first_chunk_frames);
        } else {
            a = std::max<int64_t>(X - cfg.chunk_left_frames, 0);
            b = next = std::min<int64_t>(W, X + int64_t{cfg.chunk_len} * R);
            drop = cfg.drop_frames;
        }
        // Freeing the old context first means that two are never held at once and graphs do not
        // pile up over a long input.
        st.graph_ctx.reset();
        st.graph_ctx.reset(graph_context(size_t{32} << 20));
        if (!st.graph_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
        debug::push_stage("stream.chunk");
        const int32_t n = static_cast<int32_t>(b - a);
        st.chunk_feats.resize(static_cast<size_t>(n_mels) * n);
        // mel holds one row of W values per band, so the slice is cut from each row and packed
        // with the new stride n.
        for (int32_t m = 0; m < n_mels; ++m)
            std::copy_n(mel + static_cast<ptrdiff_t>(m) * W + a, n, st.chunk_feats.begin() + static_cast<ptrdiff_t>(m) * n);
        int32_t n_enc = 0;
        taleverk_status status = run_pre_encode(st, core, device_name, sched, n_threads, n, n_enc);
        bool skip = false;
        if (status == TALEVERK_STATUS_OK && drop >= 1) {
            // Nothing new remains after the drop: the chunk emits no rows, but the loop still
            // moves on.
            if (drop >= n_enc) {
                skip = true;
            } else {
                st.chunk_emb.erase(st.chunk_emb.begin(), st.chunk_emb.begin() + static_cast<ptrdiff_t>(drop) * E);
                n_enc -= drop;
            }
        }
        if (status == TALEVERK_STATUS_OK && !skip) {
            // The order of cache, FIFO and chunk must match the offsets used in streaming_update.
            const int32_t T = st.spkcache_frames + st.fifo_frames + n_enc;
            st.window_in.clear();
            st.window_in.insert(st.window_in.end(), st.spkcache.begin(), st.spkcache.end());
            st.window_in.insert(st.window_in.end(), st.fifo.begin(), st.fifo.end());
            st.window_in.insert(st.window_in.end(), st.chunk_emb.begin(), st.chunk_emb.end());
            status = run_inference(st, core, device_name, sched, n_threads, T);
            if (status == TALEVERK_STATUS_OK)
                streaming_update(st, cfg, S, E, st.chunk_emb.data(), n_enc, st.window_preds.data(), T, l, r);
        }
        // Comes before the status test, so the stage is closed on failure as well.
        debug::pop_stage();
        if (status != TALEVERK_STATUS_OK) return status;
        // Moves to the end of the new frames, not to b, so the right context is read again as new
        // frames by the next chunk.
        X = next;
        if (X >= W) return TALEVERK_STATUS_OK;
    }
}

}  // namespace tvk::sortformer
