// The multi-talker mode: the embedded diariser finds who speaks when, each
// active speaker is transcribed on its own with speaker conditioning (one
// offline run each, or all together chunk by chunk with the cache-aware
// step), and the results are merged by time with speaker numbers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "debug.h"
#include "log.h"
#include "roles.h"
#include "run.h"

namespace tvk::parakeet {
namespace {

// In the masked streaming mode this replaces mel cells that are exactly zero; offline it is handed
// to run_single as the supervision's fill value.
constexpr float kFill = -16.6355f;

// One list for the whole process, empty unless a test has set it. When filled, it replaces the
// diariser's output in run_multitalker.
std::vector<float>& planted_probs() {
    static std::vector<float> probs;
    return probs;
}

// The result of one speaker's run, moved out of the session. Its indices refer to its own vectors
// until merge shifts them.
struct SpeakerResult {
    int32_t column = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string full_text, raw_text;
};

// The diariser's probabilities and what the speakers' runs need of them.
struct Activity {
    // Borrowed from the session's diar_state, F rows of S columns. It stays valid only as long as
    // that vector is neither changed nor moved, and the diariser must not run again while an
    // Activity is in use.
    const float* P = nullptr;
    int32_t F = 0, S = 0;
    double frame_ms = 0.0;
    std::vector<int32_t> active;

    // Rows are frames: with 4 columns, frame 3 of column 2 is element 14. There is no range check,
    // so callers have to keep f and k inside.
    float at(int32_t f, int32_t k) const { return P[static_cast<size_t>(f) * S + k]; }
    // The largest probability of column k over frames [from, to).
    float peak(int32_t k, int32_t from, int32_t to) const {
        // The range is cut to the existing frames, so callers may pass a chunk before the start or
        // past the end. An empty range gives 0, which counts as inactive.
        float best = 0.0f;
        for (int32_t f = std::max(from, 0); f < std::min(to, F); ++f) best = std::max(best, at(f, k));
        return best;
    }
    std::vector<float> column(int32_t k) const {
        std::vector<float> v(static_cast<size_t>(F));
        for (int32_t f = 0; f < F; ++f) v[f] = at(f, k);
        return v;
    }
    // 1 where another active speaker is above 0.5.
    std::vector<float> background(int32_t k) const {
        // Only speakers listed in active count as background, so that list must be complete before
        // this is called.
        std::vector<float> v(static_cast<size_t>(F), 0.0f);
        for (int32_t f = 0; f < F; ++f)
            for (int32_t o : active)
                if (o != k && at(f, o) > 0.5f) v[f] = 1.0f;
        return v;
    }
};

// Leaves the moved fields of the session empty. The timing fields stay, and decode_offline reads
// them after this call.
SpeakerResult take_result(ParakeetSession& s, int32_t column) {
    SpeakerResult r;
    r.column = column;
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.full_text = std::move(s.full_text);
    r.raw_text = std::move(s.raw_text);
    return r;
}

// The parameters for one speaker's run: the caller's, or the defaults when there are none, with
// automatic timestamps. The kind the caller wants is applied in merge, once all speakers are
// joined.
taleverk_run_params automatic(const taleverk_run_params* params) {
    taleverk_run_params p = params != nullptr ? *params : taleverk_run_params{};
    if (params == nullptr) taleverk_run_params_init(&p);
    p.timestamps = TALEVERK_TIMESTAMPS_AUTO;
    return p;
}

// Times on the kept frames' time line back on the whole audio's.
void remap_times(SpeakerResult& r, const std::vector<int32_t>& kept, double frame_ms) {
    // The speaker's run saw only the kept frames, so time t falls into kept frame t / D and must
    // move to that frame's place in the audio. With D 80 and kept frames 0, 1, 10, 11, the span
    // 160-240 becomes 800-880. kept must not be empty; late times are held to its last frame.
    const int64_t D = static_cast<int64_t>(frame_ms);
    const int64_t last = static_cast<int64_t>(kept.size()) - 1;
    const auto index = [&](int64_t t) { return D == 0 ? 0 : std::min(t / D, last); };
    const auto map = [&](int64_t& t0, int64_t& t1) {
        const int64_t a = D * kept[static_cast<size_t>(index(std::max<int64_t>(t0, 0)))];
        // An end time is exclusive, so 1 is taken off before the frame is looked up; otherwise an
        // end on a frame boundary would land in the next kept frame, which may be far away. Adding
        // D then gives the end of the frame found.
        const int64_t b = D + D * kept[static_cast<size_t>(index(t1 < 2 ? 0 : t1 - 1))];
        t0 = a;
        t1 = b;
    };
    for (TokenEntry& t : r.tokens) map(t.t0_ms, t.t1_ms);
    for (WordEntry& w : r.words) map(w.t0_ms, w.t1_ms);
    for (SegmentEntry& g : r.segments) map(g.t0_ms, g.t1_ms);
}

// Microseconds summed over the speakers.
struct Times {
    int64_t mel = 0, encode = 0, decode = 0;
};

taleverk_status decode_offline(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n,
                               const taleverk_run_params* params, const Activity& a, bool kernel,
                               std::vector<SpeakerResult>& out, Times& times) {
    // Transcribes the speakers one after another, each with a complete run over the whole audio.
    // Here c is the number of encoder frames in a chunk, the unit in which frames are kept or left
    // out.
    const int32_t c = m.hparams.att_context_right + 1;
    for (int32_t k : a.active) {
        SpeakerSupervision sup;
        sup.mode = kernel;
        sup.threshold = 0.5f;
        sup.fill = kFill;
        sup.speaker_activity = a.column(k);
        sup.background_activity = a.background(k);
        // Only the kernel mode leaves out frames. In the other mode kept_frames stays empty, the
        // run covers the whole audio, and no times have to be mapped back.
        if (kernel && c >= 1) {
            // The number of chunks, rounded up: 10 frames in chunks of 4 give 3.
            const int32_t N = (a.F - 1 + c) / c;
            for (int32_t i = 0; i < N; ++i) {
                // A chunk is kept if the speaker is above 0.5 in it or in the one before, so each
                // stretch of speech is followed by one more chunk and words at its end are not cut
                // off. decode_streaming uses the same rule.
                if (!(a.peak(k, (i - 1) * c, (i + 1) * c) > 0.5f)) continue;
                for (int32_t f = i * c; f < std::min(a.F, (i + 1) * c); ++f) sup.kept_frames.push_back(f);
                if (i == N - 1) sup.kept_frames.push_back(std::min(a.F, N * c));
            }
            if (sup.kept_frames.empty()) continue;
        }
        const taleverk_run_params p = automatic(params);
        s.clear_result_fields();
        char stage[32];
        // The column number in the stage name keeps the speakers' dumps apart.
        std::snprintf(stage, sizeof stage, "mt.spk%d", k);
        debug::push_stage(stage);
        const taleverk_status st = run_single(s, m, samples, n, &p, &sup);
        debug::pop_stage();
        if (st != TALEVERK_STATUS_OK) return st;
        SpeakerResult r = take_result(s, k);
        if (!sup.kept_frames.empty()) remap_times(r, sup.kept_frames, a.frame_ms);
        out.push_back(std::move(r));
        times.mel += s.mel_us;
        times.encode += s.encode_us;
        times.decode += s.decode_us;
    }
    return TALEVERK_STATUS_OK;
}

// What one speaker's cache-aware stream keeps between its chunks.
struct SpeakerStream {
    // Most of these fields mirror streaming fields of the session and are exchanged by
    // swap_stream. A new piece of streaming state in the session needs a field here and a line
    // there, or the speakers would share it.
    int32_t column = 0;
    StreamCaches caches;
    ContextPtr memo_ctx;
    BufferPtr memo_buffer;
    std::vector<ggml_tensor*> pos_proj;
    int32_t pos_proj_len = -1;
    int32_t valid_cached = 0, chunk_counter = 0, left = 0, right = 0;
    int64_t mel_consumed = 0, dropped_samples = 0;
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0;
    bool first_step = true;
    std::vector<DecodedToken> tokens;
    std::vector<float> activity, background;
    // For each encoder frame this stream has produced, its frame on the whole time line. It is
    // needed because a stream skips the chunks in which its speaker is silent, so its own frame
    // count falls behind.
    std::vector<int32_t> frame_map;
    bool started = false;
};

// Used in pairs around a chunk: the first call puts the speaker's state into the session, the
// second takes it out again and gives the session back its own.
void swap_stream(ParakeetSession& s, SpeakerStream& x) {
    s.drop_chunk_graph();  // the cached graph belongs to the caches it was built with
    std::swap(s.caches, x.caches);
    std::swap(s.memo_ctx, x.memo_ctx);
    std::swap(s.memo_buffer, x.memo_buffer);
    std::swap(s.pos_proj, x.pos_proj);
    std::swap(s.pos_proj_len, x.pos_proj_len);
    std::swap(s.valid_cached, x.valid_cached);
    std::swap(s.chunk_counter, x.chunk_counter);
    std::swap(s.left, x.left);
    std::swap(s.right, x.right);
    std::swap(s.mel_consumed, x.mel_consumed);
    std::swap(s.dropped_samples, x.dropped_samples);
    std::swap(s.lstm, x.lstm);
    std::swap(s.last_token, x.last_token);
    std::swap(s.frame_offset, x.frame_offset);
    std::swap(s.first_step, x.first_step);
    std::swap(s.stream_tokens, x.tokens);
}

bool ref_bg_compat() {
    // The environment is looked at once, on the first call; later changes have no effect.
    static const bool on = std::getenv("TALEVERK_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

taleverk_status decode_streaming(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n,
                                 const taleverk_run_params* params, const Activity& a, bool kernel,
                                 std::vector<SpeakerResult>& out, Times& times) {
    // Computes the mel features once for all speakers, then walks through the audio chunk by chunk
    // and advances every speaker who is active there. Each speaker has its own caches and decoder
    // state, while the session and the model are shared.
    const ParakeetHparams& hp = m.hparams;
    int64_t t0 = now_us();
    std::vector<float> mel;
    int32_t n_mels = 0, W = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n), mel, n_mels, W)) return st;
    times.mel += now_us() - t0;
    t0 = now_us();

    std::vector<SpeakerStream> streams(a.active.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].column = a.active[i];
        streams[i].activity = a.column(a.active[i]);
        streams[i].background = a.background(a.active[i]);
    }
    const int32_t R = hp.att_context_right, sub = hp.subsampling_factor, f = hp.sampling_frames_first;
    const int32_t c = hp.pre_encode_cache_size, d = hp.drop_extra_pre_encoded, C = R + 1;
    const taleverk_run_params p = automatic(params);
    // The session's run parameters are replaced while the speakers are decoded. From here on
    // errors travel in status instead of returning, so that the restore at the end is reached.
    const taleverk_run_params saved_run = s.run;
    s.run = p;
    taleverk_status status = TALEVERK_STATUS_OK;
    int64_t I = 0;
    std::vector<float> chunk, bg;
    for (int32_t H = 0; status == TALEVERK_STATUS_OK; ++H) {
        // The first step is shorter because it has no earlier frames to lean on. With f 1, sub 8
        // and R 6 it takes 1 + 48 = 49 mel frames, and later steps take 8 * 7 = 56.
        const int64_t step = H == 0 ? int64_t{f} + int64_t{sub} * R : int64_t{sub} * C;
        const int64_t K = std::min<int64_t>(I + step, W);
        const int64_t start = H == 0 ? 0 : I - c;
        if (K <= I || K <= start) break;
        const int32_t N = static_cast<int32_t>(K - start), S0 = H == 0 ? 0 : c, drop = H == 0 ? 0 : d;
        // PH is the step's first encoder frame on the whole time line, and Q the number of
        // activity frames left for it, which can be zero or negative when the audio runs longer
        // than the diariser's output.
        const int32_t PH = H * C, Q = std::min(a.F - PH, C);
        for (SpeakerStream& x : streams) {
            // A silent speaker's stream stands still: its caches, decoder and frame count do not
            // move. The window includes the chunk before, which gives speech one more chunk to
            // finish.
            if (!(a.peak(x.column, (H - 1) * C, (H + 1) * C) > 0.5f)) continue;
            // The chunk is copied anew for every speaker, since masking changes it in place.
            // Columns outside the audio stay zero.
            chunk.assign(static_cast<size_t>(n_mels) * N, 0.0f);
            for (int32_t r = 0; r < n_mels; ++r)
                for (int32_t j = 0; j < N; ++j) {
                    const int64_t col = start + j;
                    if (col >= 0 && col < W) chunk[static_cast<size_t>(r) * N + j] = mel[static_cast<size_t>(r) * W + col];
                }
            const float* spk = nullptr;
            const float* bgm = nullptr;
            int32_t mask_len = 0;
            // Masked mode silences the input itself. Cells that are exactly zero get the fill
            // value, and the others survive only in frames where the speaker is above 0.5. The
            // leading context columns are below S0, so they are zeroed too.
            if (!kernel) {
                for (int32_t j = 0; j < N; ++j) {
                    // Maps a mel column to its encoder frame: with S0 9 and sub 8, column 25
                    // belongs to frame PH + 2.
                    const int32_t frame = PH + (j - S0) / std::max(sub, 1);
                    const bool on = j >= S0 && frame < a.F && a.at(frame, x.column) > 0.5f;
                    for (int32_t r = 0; r < n_mels; ++r) {
                        float& v = chunk[static_cast<size_t>(r) * N + j];
                        v = v == 0.0f ? kFill : (on ? v : 0.0f);
                    }
                }
            } else if (Q >= 1) {
                // Kernel mode leaves the mel data alone and passes the activities of this step's
                // frames instead. The pointers reach into the stream's own vectors, and mask_len
                // keeps the reader within them. When no frames are left, both stay null.
                spk = x.activity.data() + PH;
                bgm = x.background.data() + PH;
                mask_len = Q;
                // The alternative background counts the speakers heard in this window and then
                // takes that many columns from 0 on, whether or not these are the ones heard. With
                // two heard, columns 0 and 1 are used, less the speaker's own.
                if (ref_bg_compat()) {
                    int32_t m_active = 0;
                    for (int32_t o : a.active) m_active += a.peak(o, (H - 1) * C, (H + 1) * C) > 0.5f ? 1 : 0;
                    bg.assign(static_cast<size_t>(Q), 0.0f);
                    for (int32_t i = 0; i < m_active && i < a.S; ++i) {
                        if (i == x.column) continue;
                        for (int32_t q = 0; q < Q; ++q)
                            if (a.at(PH + q, i) > 0.5f) bg[q] = 1.0f;
                    }
                    bgm = bg.data();
                }
            }
            swap_stream(s, x);
            // The caches are created on the speaker's first active chunk, so one who joins late
            // starts from a clean state. This has to happen after the swap, because these calls
            // work on the session's fields.
            if (!x.started) {
                status = init_caches(s, m);
                if (status == TALEVERK_STATUS_OK) {
                    // Newly allocated backend memory has no defined content, so the caches are set
                    // to zero before their first use.
                    ggml_backend_buffer_clear(s.caches.buffer.get(), 0);
                    reset_decoder_state(s, m);
                    s.left = hp.att_context_left;
                    s.right = hp.att_context_right;
                    s.valid_cached = 0;
                    s.chunk_counter = 0;
                }
            }
            const int64_t before = s.frame_offset;
            if (status == TALEVERK_STATUS_OK)
                status = stream_chunk(s, m, chunk.data(), N, drop, static_cast<int32_t>(K - I), spk, bgm, mask_len);
            // The growth of frame_offset is the number of frames this chunk produced. With PH 14
            // and seven new frames, 14 to 20 are added to the map.
            if (status == TALEVERK_STATUS_OK)
                for (int64_t j = 0; j < s.frame_offset - before; ++j) x.frame_map.push_back(PH + static_cast<int32_t>(j));
            // The swap back is also done after an error, so the session does not keep a speaker's
            // caches.
            swap_stream(s, x);
            x.started = true;
            if (status != TALEVERK_STATUS_OK) break;
        }
        I = K;
        if (K >= W) break;
    }
    // The encode time covers the whole chunk loop, including the decoding steps done in it; the
    // decode time is only the building of the results.
    times.encode += now_us() - t0;
    t0 = now_us();
    for (SpeakerStream& x : streams) {
        if (status == TALEVERK_STATUS_OK && !x.tokens.empty()) {
            const int32_t last = static_cast<int32_t>(x.frame_map.size()) - 1;
            // Token frames count within the speaker's own stream; the map turns them into frames
            // of the whole audio before build_result derives times from them. Frames past the end
            // are held to the last known one.
            for (DecodedToken& t : x.tokens)
                t.frame = last < 0 ? 0 : x.frame_map[static_cast<size_t>(std::clamp(t.frame, 0, last))];
            s.clear_result_fields();
            s.decoded = std::move(x.tokens);
            build_result(s, m, &p);
            out.push_back(take_result(s, x.column));
        }
        // Every stream's backend memory is released here, also when an earlier step failed.
        x.caches = StreamCaches{};
        x.memo_buffer.reset();
        x.memo_ctx.reset();
    }
    s.run = saved_run;
    times.decode += now_us() - t0;
    return status;
}

// Joins the speakers' results segment by segment in order of start time, renumbers all indices,
// and adds the diariser's own speaker segments.
void merge(ParakeetSession& s, const ParakeetModel& m, std::vector<SpeakerResult>& results, const Activity& a,
           const taleverk_run_params* params) {
    s.clear_result_fields();
    struct Item {
        size_t result, segment;
    };
    std::vector<Item> items;
    for (size_t r = 0; r < results.size(); ++r)
        for (size_t g = 0; g < results[r].segments.size(); ++g) items.push_back({r, g});
    // The stable sort keeps segments with the same start in speaker order, so the output does not
    // vary from run to run.
    std::stable_sort(items.begin(), items.end(), [&](const Item& x, const Item& y) {
        return results[x.result].segments[x.segment].t0_ms < results[y.result].segments[y.segment].t0_ms;
    });
    for (const Item& it : items) {
        const SpeakerResult& r = results[it.result];
        SegmentEntry g = r.segments[it.segment];
        // Where this segment's words, tokens and the segment itself will land in the joined lists.
        // They must be taken before anything is pushed.
        const int32_t W = static_cast<int32_t>(s.words.size()), T = static_cast<int32_t>(s.tokens.size());
        const int32_t G = static_cast<int32_t>(s.segments.size());
        for (int32_t i = g.first_token; i < g.first_token + g.n_tokens && i < static_cast<int32_t>(r.tokens.size()); ++i) {
            TokenEntry t = r.tokens[static_cast<size_t>(i)];
            t.seg_index = G;
            // Rebases from the speaker's list to the joined one: with first_word 5 and W 20, word
            // 7 becomes word 22.
            t.word_index += W - g.first_word;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t i = g.first_word; i < g.first_word + g.n_words && i < static_cast<int32_t>(r.words.size()); ++i) {
            WordEntry w = r.words[static_cast<size_t>(i)];
            w.seg_index = G;
            w.first_token += T - g.first_token;
            s.words.push_back(std::move(w));
        }
        if (!g.text.empty()) {
            if (!s.full_text.empty()) s.full_text += ' ';
            s.full_text += g.text;
        }
        // The raw text exists only per speaker and cannot be split by segment, so it is added
        // whole at the speaker's first segment. Unlike full_text, it does not interleave the
        // speakers.
        if (it.segment == 0) {
            if (!s.raw_text.empty() && !r.raw_text.empty()) s.raw_text += ' ';
            s.raw_text += r.raw_text;
        }
        // The new positions are written only after the loops above, which still need the old ones.
        g.first_word = W;
        g.first_token = T;
        // Speaker numbers start at 1, while columns start at 0. The speaker segments below are
        // raised by the same 1 so that both agree.
        g.speaker_id = r.column + 1;
        s.segments.push_back(std::move(g));
    }
    activity_to_speaker_segments(a.P, a.F, a.S, a.frame_ms, s.speaker_segments);
    for (SpeakerSegmentEntry& e : s.speaker_segments) e.speaker_id += 1;
    const int32_t requested = params != nullptr ? params->timestamps : TALEVERK_TIMESTAMPS_AUTO;
    // With no explicit request, the finest kind the model announces is used.
    apply_timestamp_kind(s, requested == TALEVERK_TIMESTAMPS_AUTO ? m.capabilities.max_timestamp_kind : requested);
    (void)m;
}

}  // namespace

// The list applies to all later multi-talker runs in the process until an empty one is set.
void set_multitalker_probs_for_testing(std::vector<float> probs) { planted_probs() = std::move(probs); }

taleverk_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                                const taleverk_run_params* params) {
    if (!m.diarizer || !m.diar_frontend || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    const char* mode = std::getenv("TALEVERK_MULTITALKER_MODE");
    // Only the exact value "masked" selects the masked mode; an unset variable or any other text
    // means the kernel mode.
    const bool kernel = mode == nullptr || std::strcmp(mode, "masked") != 0;
    const sortformer::SortformerCore& core = *m.diarizer;

    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.diar_frontend->compute(samples, static_cast<uint64_t>(n_samples), feats, n_mels, n_frames))
        return st;
    // The diariser cuts the audio as a cache-aware stream of this model does.
    const ParakeetHparams& hp = m.hparams;
    // The chunk length is this value plus 1, so a negative value would leave the diariser without
    // a chunk to work in.
    if (hp.att_context_right < 0) {
        log(TALEVERK_LOG_ERROR,
            "parakeet multitalker: the model's encoder has no chunk size (att_context_right %d) to cut the diariser's "
            "audio by",
            hp.att_context_right);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    sortformer::StreamConfig cfg = sortformer::resolve_stream_config(core.hp, 0);
    // Chunk length, first chunk and left context follow the same formulas as decode_streaming, so
    // the diariser's frames line up with the frames the speakers are transcribed in.
    cfg.chunk_len = hp.att_context_right + 1;
    cfg.lc = cfg.rc = 0;
    cfg.fifo_len = cfg.spkcache_len = cfg.spkcache_update_period = 188;
    cfg.first_chunk_frames = hp.sampling_frames_first + hp.subsampling_factor * hp.att_context_right;
    cfg.chunk_left_frames = hp.pre_encode_cache_size;
    cfg.drop_frames = hp.drop_extra_pre_encoded;
    const int64_t t0 = now_us();
    // Lets the diariser poll the caller's callback and set the session's aborted flag by itself.
    const sortformer::AbortHolder holder{s.abort_callback, s.abort_user_data, &s.aborted};
    debug::push_stage("mt.diar");
    GraphScheduler sched(s, m.selection.backends);
    const taleverk_status ds = sortformer::stream_chunk(s.diar_state, core, m.backend_name.c_str(), sched,
                                                        s.n_threads, cfg, feats.data(), n_mels, n_frames, &holder);
    debug::pop_stage();
    if (ds != TALEVERK_STATUS_OK) return ds;
    const int64_t diar_us = now_us() - t0;
    // Planted probabilities replace the output after the diariser has run, so its state and timing
    // are still real. The frame count follows from the list's length and the number of speakers.
    if (!planted_probs().empty()) {
        s.diar_state.out_preds = planted_probs();
        s.diar_state.n_out_frames = static_cast<int32_t>(planted_probs().size()) / std::max(core.hp.max_speakers, 1);
    }

    Activity a;
    const int32_t sub = core.hp.subsampling_factor > 0 ? core.hp.subsampling_factor : 8;
    // The frames backed by audio, rounded up, but no more than the diariser delivered: 100 mel
    // frames at a factor of 8 give 13.
    a.F = std::min((n_frames + sub - 1) / sub, s.diar_state.n_out_frames);
    a.S = core.hp.max_speakers;
    a.P = s.diar_state.out_preds.data();
    a.frame_ms = static_cast<double>(core.hp.frame_hop) * 1000.0 / static_cast<double>(core.hp.sample_rate);
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {a.F, a.S};
        debug::dump_host_f32("mt.diar.probs", a.P, int64_t{a.F} * a.S, shape, 2, "diarize");
    }
    // A speaker takes part if any frame is above 0.5. The ascending order set here is also the
    // order in which the speakers are transcribed.
    for (int32_t k = 0; k < a.S; ++k)
        if (a.peak(k, 0, a.F) > 0.5f) a.active.push_back(k);
    // Audio in which nobody speaks is a success with an empty result. has_result is set by hand
    // because neither a run nor merge follows.
    if (a.active.empty()) {
        s.clear_result_fields();
        s.returned_timestamp_kind = 0;
        s.mel_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        s.has_result = 1;
        return TALEVERK_STATUS_OK;
    }
    std::vector<SpeakerResult> results;
    Times times;
    // The variable only has to exist, whatever its value, to choose one complete run per speaker;
    // the chunk-by-chunk way is the default.
    const taleverk_status st = std::getenv("TALEVERK_MULTITALKER_OFFLINE") != nullptr
                                   ? decode_offline(s, m, samples, n_samples, params, a, kernel, results, times)
                                   : decode_streaming(s, m, samples, n_samples, params, a, kernel, results, times);
    if (st != TALEVERK_STATUS_OK) return st;
    merge(s, m, results, a, params);
    // Written after merge, which clears the result fields. The diariser's time counts as encoding.
    s.mel_us = times.mel;
    s.encode_us = times.encode + diar_us;
    s.decode_us = times.decode;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
