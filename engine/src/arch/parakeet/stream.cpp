// Live streams: the stream entries of the operations table, the "PKST"
// configuration, the cache-aware loop that cuts incoming audio into encoder
// chunks, and the result rebuilt after each chunk. Every emitted token is
// final, so the whole token list counts as committed after each step.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "debug.h"
#include "log.h"
#include "run.h"

namespace tvk::parakeet {
namespace {

// Checks a session, slices fed audio into encoder work and keeps the visible result in step with
// the decoded tokens. stream_begin picks one of two modes from the model's attention style;
// stream_feed and stream_finalize then follow that mode. Cache-aware streams recompute mel frames
// over the retained audio and pass new ones to stream_chunk, while buffered streams count samples
// and hand whole windows to buffered_window. Both modes share the session's audio, its token list
// and its position counters, so stream_begin must succeed before the first feed.
ParakeetSession& session_of(taleverk_session* s) { return *static_cast<ParakeetSession*>(s); }
const ParakeetModel* model_of(const taleverk_session* s) {
    return s != nullptr ? static_cast<const ParakeetModel*>(s->model) : nullptr;
}

// Guards the later reads: the callers go on to use hparams and the frontend only after this has
// passed.
bool usable(const ParakeetModel* m) { return m != nullptr && m->backend != nullptr && !m->selection.backends.empty(); }

const taleverk_ext* extension_of(const taleverk_stream_params* p) {
    return p != nullptr ? static_cast<const taleverk_ext*>(p->extension) : nullptr;
}

// The head check of both stream kinds: only the RNN-T head decodes live.
taleverk_status check_head(const ParakeetModel& m) {
    if (m.hparams.head_kind == Rnnt) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "parakeet: streaming requires an RNN-T head; this model's head is not RNN-T");
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

// Cache-aware chunks carry the convolution's history in a cache of past
// frames; a convolution that also reads later frames would see the next
// chunk's frames as zeros.
taleverk_status check_convolution(const ParakeetModel& m) {
    // Only ChunkedLimited streams use that cache. The buffered style runs the offline encoder over
    // each whole window, so its convolution may look ahead.
    if (m.hparams.att_context_style != ChunkedLimited || causal_convolution(m.hparams)) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR,
        "parakeet: cache-aware streaming requires a causal depthwise convolution (conv_context_left >= 0, "
        "conv_context_right 0); this model's is (%d, %d)",
        m.hparams.conv_context_left, m.hparams.conv_context_right);
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

// The order matters: the model must be known usable before its hparams are read. The short form
// "if (st = ...) return st" relies on the OK status being zero.
taleverk_status check_common(const taleverk_session* s) {
    const ParakeetModel* m = model_of(s);
    if (!usable(m)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (m->hparams.att_context_style == Regular) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    if (taleverk_status st = check_head(*m)) return st;
    return check_convolution(*m);
}

// Fills either left and right or window, depending on the attention style; the other output keeps
// the value the caller gave it.
taleverk_status resolve(const ParakeetModel& m, const taleverk_stream_params* stream, int32_t& left, int32_t& right,
                        BufferedWindow& window) {
    if (m.hparams.att_context_style == ChunkedLimitedWithRc) return resolve_buffered_config(m, stream, window);
    return resolve_cache_aware_config(m, stream, left, right);
}

int64_t ms_of(int64_t us) { return us / 1000; }

// The buffered time is subtracted in microseconds before rounding down, so the three numbers need
// not add up: input 2000 and committed 1001 give 2 ms, 1 ms and 0 ms.
void fill_times(taleverk_stream_update* u, int64_t input_us, int64_t committed_us) {
    if (u == nullptr) return;
    u->input_received_ms = ms_of(input_us);
    u->audio_committed_ms = ms_of(committed_us);
    u->buffered_ms = ms_of(input_us - committed_us);
}

// Multiplies before dividing to keep the precision. With a hop of 160 at 16000 Hz, 25 consumed
// frames give 250000 microseconds.
int64_t committed_us_of(const ParakeetSession& s, const ParakeetModel& m) {
    return s.mel_consumed * 1000000 * m.hparams.hop_length / m.hparams.sample_rate;
}

// After a step that produced tokens: all of them are committed.
void commit_tokens(ParakeetSession& s, const ParakeetModel& m) {
    rebuild_stream_result(s, m);
    s.stream.committed_tokens = static_cast<int32_t>(s.stream_tokens.size());
    s.stream.committed_segments = 0;
    s.stream.committed_words = 0;
    // The revision moves only when the token list has grown, so a caller can compare revisions to
    // see whether the result needs reading again.
    s.stream.revision += 1;
}

// Columns of the next chunk: its context frames before the consumption
// point, then n new frames.
void copy_chunk(const ParakeetSession& s, int32_t n_mels, int32_t N, int32_t n, int64_t M, std::vector<float>& out) {
    const int64_t H = s.mel_consumed, I = s.stream_mel_frames;
    out.assign(static_cast<size_t>(n_mels) * N, 0.0f);
    for (int32_t r = 0; r < n_mels; ++r)
        for (int32_t j = 0; j < N; ++j) {
            // With H = 49, N = 65 and n = 56, column 0 is absolute frame 40, so nine context
            // frames precede the new ones. If M is 38, that frame is column 2 of stream_mel.
            const int64_t a = H - (N - n) + j;
            const int64_t col = a - M;
            // Columns before the stream's start or outside the held frames stay zero from the
            // assign above.
            if (a < 0 || col < 0 || col >= I) continue;
            out[static_cast<size_t>(r) * N + j] = s.stream_mel[static_cast<size_t>(r) * I + col];
        }
}

// Recomputes the frames of all retained audio on each call, which is why old audio is trimmed
// after feeding. Both callers treat status 1 as no frames to decode yet and higher values as
// failures.
taleverk_status compute_stream_mel(ParakeetSession& s, const ParakeetModel& m) {
    const int64_t t0 = now_us();
    int32_t mels = 0;
    const int st = m.frontend->compute(s.audio.data(), s.audio.size(), s.stream_mel, mels, s.stream_mel_frames,
                                       s.n_threads);
    s.mel_us += now_us() - t0;
    // Clears the count so that frames from an earlier call are not taken for current ones.
    if (st != 0) s.stream_mel_frames = 0;
    return st;
}

taleverk_status run_chunk(ParakeetSession& s, const ParakeetModel& m, int32_t N, int32_t n, int32_t drop, int64_t M) {
    std::vector<float> chunk;
    copy_chunk(s, m.hparams.num_mels, N, n, M, chunk);
    // Cleared only here, so callers must choose N, n and drop from the flag before calling.
    s.first_chunk = false;
    const int64_t t0 = now_us();
    const taleverk_status st = stream_chunk(s, m, chunk.data(), N, drop, n, nullptr, nullptr, 0);
    s.encode_us += now_us() - t0;
    return st;
}

taleverk_status begin_cache_aware(ParakeetSession& s, const ParakeetModel& m, int32_t left, int32_t right) {
    const ParakeetHparams& hp = m.hparams;
    s.left = left;
    s.right = right;
    if (taleverk_status st = init_caches(s, m)) return st;
    // The cache may hold an earlier stream's frames; zeroing it and valid_cached starts this one
    // without history.
    ggml_backend_buffer_clear(s.caches.buffer.get(), 0);
    s.valid_cached = 0;
    s.mel_consumed = 0;
    s.dropped_samples = 0;
    reset_decoder_state(s, m);
    const int32_t sf = hp.subsampling_factor;
    // c is the number of past mel frames put before each later chunk, and d the number of encoder
    // frames those produce again and which are dropped. With a factor of 8 and no model values, c
    // = 9 and d = 8 / 8 + 1 = 2.
    const int32_t c = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sf + 1;
    int32_t d = hp.drop_extra_pre_encoded;
    if (d <= 0 && c > 0) d = (c - 1) / std::max(sf, 1) + 1;
    // The causal subsampling's encoder frame t ends at mel frame sf * t, so a
    // first chunk of 1 + sf * R frames gives frames 0 .. R whole and later
    // chunks stay on the offline frames' grid.
    const int32_t f = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : 1;
    // With a factor of 8, f = 1 and right = 6, the first chunk takes 49 new frames. Later ones
    // take 56 new frames and 65 in total with c = 9. The first chunk has no context, so it drops
    // nothing.
    s.first_new = s.first_total = f + sf * right;
    s.later_new = sf * (right + 1);
    s.later_total = s.later_new + c;
    s.first_drop = 0;
    s.later_drop = d;
    s.first_chunk = true;
    s.chunk_counter = 0;
    return TALEVERK_STATUS_OK;
}

taleverk_status feed_cache_aware(ParakeetSession& s, const ParakeetModel& m, taleverk_stream_update* u) {
    const ParakeetHparams& hp = m.hparams;
    const size_t before = s.stream_tokens.size();
    const int st = compute_stream_mel(s, m);
    if (st == 1) {
        fill_times(u, s.input_us, committed_us_of(s, m));
        if (u != nullptr) u->revision = s.stream.revision;
        return TALEVERK_STATUS_OK;
    }
    if (st != 0) return st;
    const int64_t hop = hp.hop_length;
    // Half an FFT window in hops, rounded up: n_fft 512 and hop 160 give 2. The last A frames may
    // still change as audio arrives, so they are held back.
    const int64_t A = (hp.n_fft / 2 + hop - 1) / hop;
    for (;;) {
        if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
        // Exact, because audio is dropped in whole hops.
        const int64_t M = s.dropped_samples / hop;
        const int32_t n = s.first_chunk ? s.first_new : s.later_new;
        // A chunk of 56 new frames with A = 2 waits for 58 unconsumed frames. Nothing in this loop
        // advances mel_consumed, so its end depends on stream_chunk doing so.
        if (M + s.stream_mel_frames - s.mel_consumed < n + A) break;
        const int32_t N = s.first_chunk ? s.first_total : s.later_total;
        const int32_t drop = s.first_chunk ? s.first_drop : s.later_drop;
        if (taleverk_status cs = run_chunk(s, m, N, n, drop, M)) return cs;
    }
    if (s.stream_tokens.size() != before) commit_tokens(s, m);
    // Keep only the audio whose frames the next chunk (with its context) needs.
    const int64_t c = s.later_total - s.later_new;
    // The start of the window of the next chunk's first context frame. With 49 frames consumed, c
    // = 9, hop 160 and n_fft 512 this is 160 * 40 - 256 = 6144.
    const int64_t keep_from = hop * (s.mel_consumed - c) - hp.n_fft / 2;
    if (keep_from > s.dropped_samples) {
        // Rounding down to whole hops keeps the recomputed frames on the stream's absolute grid:
        // 6144 becomes 6080, so M becomes 38.
        const int64_t drop = (keep_from - s.dropped_samples) / hop * hop;
        if (drop >= 1 && drop <= static_cast<int64_t>(s.audio.size())) {
            s.audio.erase(s.audio.begin(), s.audio.begin() + drop);
            s.dropped_samples += drop;
        }
    }
    if (u != nullptr) {
        u->result_changed = s.stream_tokens.size() != before ? 1 : 0;
        u->revision = s.stream.revision;
    }
    fill_times(u, s.input_us, committed_us_of(s, m));
    return TALEVERK_STATUS_OK;
}

// Runs what is left as one last chunk of irregular size. No more audio can change the held-back
// frames, so the A reserve of the feed loop is not applied.
taleverk_status finalize_cache_aware(ParakeetSession& s, const ParakeetModel& m) {
    if (s.audio.empty()) return TALEVERK_STATUS_OK;
    const int st = compute_stream_mel(s, m);
    if (st >= 2) return st;
    if (st == 1) return TALEVERK_STATUS_OK;
    const int64_t M = s.dropped_samples / m.hparams.hop_length;
    const int64_t F = M + s.stream_mel_frames - s.mel_consumed;
    if (F <= 0) return TALEVERK_STATUS_OK;
    // A stream too short for a full first chunk is still on its first chunk here and so gets no
    // context and no drop.
    const int32_t context = s.first_chunk ? s.first_total - s.first_new : s.later_total - s.later_new;
    const int32_t drop = s.first_chunk ? s.first_drop : s.later_drop;
    return run_chunk(s, m, context + static_cast<int32_t>(F), static_cast<int32_t>(F), drop, M);
}

}  // namespace

bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind) {
    if (model == nullptr || scope != TALEVERK_EXT_SCOPE_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
    // Each style accepts just its own extension kind; a Regular model accepts neither.
    return (kind == TALEVERK_EXT_KIND_PKBS && style == ChunkedLimitedWithRc) ||
           (kind == TALEVERK_EXT_KIND_PKST && style == ChunkedLimited);
}

taleverk_status resolve_cache_aware_config(const ParakeetModel& m, const taleverk_stream_params* stream, int32_t& left,
                                           int32_t& right) {
    const taleverk_ext* ext = extension_of(stream);
    // The kind is checked before the pointer is cast to the concrete extension type below.
    if (taleverk_status st = taleverk_ext_check(ext, TALEVERK_EXT_KIND_PKST, 24)) return st;
    const ParakeetHparams& hp = m.hparams;
    // A missing extension means the same as -1: the model's default context.
    const int32_t want = ext != nullptr ? reinterpret_cast<const taleverk_parakeet_stream_ext*>(ext)->att_context_right : -1;
    if (want == -1) {
        left = hp.att_context_left;
        right = hp.att_context_right;
        return TALEVERK_STATUS_OK;
    }
    if (want < -1) {
        log(TALEVERK_LOG_ERROR,
            "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from the "
            "model's training menu",
            want);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // The caller names only the right context and the left one comes from the same pair. With
    // choices (70, 0) and (70, 6), a request for 6 gives left 70. If several pairs share a right
    // value, the first wins.
    for (const auto& [l, r] : hp.att_context_size_choices)
        if (r == want) {
            left = l;
            right = r;
            return TALEVERK_STATUS_OK;
        }
    std::string list;
    for (const auto& pair : hp.att_context_size_choices) list += std::to_string(pair.second) + " ";
    log(TALEVERK_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
        list.c_str());
    return TALEVERK_STATUS_INVALID_ARGUMENT;
}

// Rebuilds everything from stream_tokens rather than appending, since the text is decoded and its
// spaces normalised over the whole token list.
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    if (s.stream_tokens.empty()) {
        s.has_result = 0;
        s.returned_timestamp_kind = 0;
        return;
    }
    const ParakeetHparams& hp = m.hparams;
    // Milliseconds per encoder frame: 8 * 1000 * 160 / 16000 = 80. A token at frame 10 with
    // duration 2 then spans 800 to 960 ms.
    const double e = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool keep_tags = s.run.keep_special_tags != 0;
    const int64_t input_ms = s.input_us / 1000;
    std::vector<int32_t> kept, all;
    for (const DecodedToken& d : s.stream_tokens) {
        all.push_back(d.id);
        // Hidden tags are left out of tokens and full_text but remain in raw_text, which is
        // decoded from all ids.
        if (!keep_tags && is_hidden_tag(m.vocab, d.id)) continue;
        TokenEntry t;
        t.id = d.id;
        t.p = d.score;
        t.t0_ms = std::llround(e * d.frame);
        t.t1_ms = std::llround(e * (d.frame + d.duration));
        if (s.mode == kBuffered) {
            // Keeps times within the received audio. The end is limited first and the start then
            // to that end, so t0 never exceeds t1: with 900 ms received, 800 to 960 becomes 800 to
            // 900.
            t.t1_ms = std::min(t.t1_ms, input_ms);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
        t.seg_index = 0;
        t.word_index = -1;
        t.text = m.vocab.decode(&d.id, 1);
        s.tokens.push_back(std::move(t));
        kept.push_back(d.id);
    }
    s.full_text = m.vocab.decode(kept);
    normalize_spaces(s.full_text);
    s.raw_text = m.vocab.decode(all);
    s.has_result = 1;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_TOKEN;
}

// Makes the same checks as stream_begin and discards the resolved values, so the session is left
// unchanged.
taleverk_status stream_check(taleverk_session* s, const taleverk_run_params*, const taleverk_stream_params* stream) {
    if (taleverk_status st = check_common(s)) return st;
    int32_t left = 0, right = 0;
    BufferedWindow window;
    return resolve(*model_of(s), stream, left, right, window);
}

taleverk_status stream_begin(taleverk_session* session, const taleverk_run_params* run,
                             const taleverk_stream_params* stream) {
    if (taleverk_status st = check_common(session)) return st;
    ParakeetSession& s = session_of(session);
    const ParakeetModel& m = *model_of(session);
    debug::init_dump_dir();
    s.total_samples = 0;
    s.input_us = 0;
    s.committed_us = 0;
    int32_t left = 0, right = 0;
    BufferedWindow window;
    if (taleverk_status st = resolve(m, stream, left, right, window)) return st;
    // Must use the same style test as resolve, since only the values for that mode were filled in.
    s.mode = m.hparams.att_context_style == ChunkedLimitedWithRc ? kBuffered : kCacheAware;
    s.audio.clear();
    s.dropped_samples = 0;
    s.stream_tokens.clear();
    s.stream_mel_frames = 0;
    s.run = run != nullptr ? *run : taleverk_run_params{};
    s.language = run != nullptr && run->language != nullptr ? run->language : "";
    // Points the copied parameters at the session's own string, so the caller's need not outlive
    // this call. It has to follow the assignment above, and a missing language stays null rather
    // than empty.
    s.run.language = run != nullptr && run->language != nullptr ? s.language.c_str() : nullptr;
    if (s.mode == kCacheAware) {
        // Only a warning: the stream goes ahead with one speaker.
        if (run != nullptr && run->diarize == TALEVERK_CONTROL_ON && m.has_diarizer)
            log(TALEVERK_LOG_WARN,
                "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
                "(use taleverk_run for multitalker)");
        return begin_cache_aware(s, m, left, right);
    }
    const ParakeetHparams& hp = m.hparams;
    // Samples per encoder frame, which turns the window sizes into sample counts: 8 * 160 = 1280,
    // so a chunk of 25 frames is 32000 samples.
    const int64_t spf = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    s.win_left = window.left;
    s.win_chunk = window.chunk;
    s.win_right = window.right;
    s.left_samples = spf * window.left;
    s.chunk_samples = spf * window.chunk;
    s.right_samples = spf * window.right;
    s.window_counter = 0;
    s.chunk_pos = s.left_span = s.decode_span = s.carry = 0;
    s.first_window_done = false;
    reset_decoder_state(s, m);
    return TALEVERK_STATUS_OK;
}

taleverk_status stream_feed(taleverk_session* session, const float* samples, int32_t n, taleverk_stream_update* u) {
    ParakeetSession& s = session_of(session);
    // Checked before the audio is stored, so samples passed to a call aborted here are not part of
    // the stream.
    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    s.audio.insert(s.audio.end(), samples, samples + n);
    s.total_samples += n;
    s.input_us = s.total_samples * 1000000 / 16000;
    const ParakeetModel* m = model_of(session);
    if (!usable(m) || !m->frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (s.mode != kBuffered) return feed_cache_aware(s, *m, u);

    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    const size_t before = s.stream_tokens.size();
    bool ran = false;
    for (;;) {
        // The first window also waits for its right context. With a chunk of 32000 samples and
        // 16000 to the right it needs 48000, and each later one needs 32000 more.
        const int64_t D = s.chunk_samples + (s.first_window_done ? 0 : s.right_samples);
        if (s.total_samples < s.chunk_pos + D) break;
        if (taleverk_status st = buffered_window(s, *m, D, false, 0)) return st;
        ran = true;
        if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    }
    if (s.stream_tokens.size() != before) commit_tokens(s, *m);
    // Samples still carried over to a later window do not count as committed. Without a new window
    // the earlier value stands.
    if (ran) s.committed_us = (s.chunk_pos - s.carry) * 1000000 / 16000;
    if (u != nullptr) {
        u->result_changed = s.stream_tokens.size() != before ? 1 : 0;
        u->revision = s.stream.revision;
    }
    fill_times(u, s.input_us, s.committed_us);
    return TALEVERK_STATUS_OK;
}

taleverk_status stream_finalize(taleverk_session* session, taleverk_stream_update* u) {
    ParakeetSession& s = session_of(session);
    const ParakeetModel* m = model_of(session);
    if (!usable(m) || !m->frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const size_t before = s.stream_tokens.size();
    taleverk_status st = TALEVERK_STATUS_OK;
    if (s.mode == kBuffered) {
        // Carried samples still need a final window even when no audio has arrived since the last
        // one.
        if (s.total_samples > s.chunk_pos || s.carry > 0) {
            if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
            // Passes all remaining samples, with right_samples as padding where the right context
            // would have been.
            st = buffered_window(s, *m, s.total_samples - s.chunk_pos, true, s.right_samples);
        }
    } else {
        st = finalize_cache_aware(s, *m);
    }
    if (st != TALEVERK_STATUS_OK) return st;
    // Also rebuilds when no result exists, which leaves an empty but consistent result for a
    // stream without tokens.
    if (s.stream_tokens.size() != before || !s.has_result) rebuild_stream_result(s, *m);
    s.stream.committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.stream.committed_words = static_cast<int32_t>(s.words.size());
    s.stream.committed_segments = static_cast<int32_t>(s.segments.size());
    // An empty stream ends without a change the caller would have to read.
    if (s.has_result) s.stream.revision += 1;
    if (u != nullptr) {
        u->result_changed = s.has_result;
        u->revision = s.stream.revision;
    }
    // Passing the input time twice reports all audio as committed and nothing as buffered.
    fill_times(u, s.input_us, s.input_us);
    return TALEVERK_STATUS_OK;
}

// Releases only the pending audio and its count. The result stays readable, and stream_begin
// resets the remaining stream state.
void stream_reset(taleverk_session* session) {
    ParakeetSession& s = session_of(session);
    s.audio.clear();
    s.total_samples = 0;
}

}  // namespace tvk::parakeet
