// Live streams of the streaming Moonshine family: audio encoded window by
// window, frames committed into the cross rows once their lookahead has
// arrived, re-decodes of all committed audio after the tokens already
// reported stable, and the finalize that commits the tail.
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "blocks/common.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "moonshine_streaming.h"
#include "graph_threads.h"

namespace tvk::moonshine_streaming {
namespace {

// Keeps a live transcript by encoding each stretch of new audio once and decoding again from the
// start token over everything committed so far. stream_begin resets the state in s.live,
// stream_feed adds samples and commits frames, and stream_finalize commits the remaining frames
// without waiting for lookahead. flush_slice turns audio into cross keys and values that grow in
// host lists, and cross_kv_commit loads those lists into the KV cache and runs the decoder. Frame
// and sample positions are absolute from the start of the stream, with pcm_start giving the
// position of the first sample still held.
constexpr int32_t kDefaultIntervalMs = 240;
constexpr size_t kMiB = size_t{1} << 20;

// The downcast has no check of its own, so the session must have come from this family's
// init_session.
MoonshineStreamingSession& session_of(taleverk_session* s) { return *static_cast<MoonshineStreamingSession*>(s); }
const MoonshineStreamingModel& model_of(const taleverk_session* s) {
    return *static_cast<const MoonshineStreamingModel*>(s->model);
}

const taleverk_moonshine_streaming_stream_ext* ext_of(const taleverk_stream_params* sp) {
    return sp != nullptr ? static_cast<const taleverk_moonshine_streaming_stream_ext*>(sp->extension) : nullptr;
}

// The common header is checked before min_decode_interval_ms is read, so a struct of another kind
// or size is refused first. An interval of -1 passes and means the default; -2 and below are
// rejected.
taleverk_status check_ext(const taleverk_stream_params* sp) {
    const auto* ext = ext_of(sp);
    if (ext == nullptr) return TALEVERK_STATUS_OK;
    if (auto st = taleverk_ext_check(reinterpret_cast<const taleverk_ext*>(ext), TALEVERK_EXT_KIND_MSST,
                                     sizeof(taleverk_moonshine_streaming_stream_ext)))
        return st;
    return ext->min_decode_interval_ms <= -2 ? TALEVERK_STATUS_INVALID_ARGUMENT : TALEVERK_STATUS_OK;
}

// Reports progress to the caller, who may pass null. buffered_ms is the audio received but not yet
// committed: 500000 us in and 420000 us committed give 80. The final step reports 0 directly.
void fill(const MoonshineStreamingSession& s, taleverk_stream_update* u, bool changed, bool final_step) {
    if (u == nullptr) return;
    u->result_changed = changed ? 1 : 0;
    u->revision = s.stream.revision;
    u->input_received_ms = s.live.input_us / 1000;
    u->audio_committed_ms = s.live.committed_us / 1000;
    u->buffered_ms = final_step ? 0 : (s.live.input_us - s.live.committed_us) / 1000;
}

// The rows of the position table end the stream's commits.
taleverk_status past_position_table(const MoonshineStreamingModel& m, int32_t end) {
    const int32_t P = m.hparams.max_position_embeddings;
    // end is exclusive, so committing exactly P frames is allowed and uses rows 0 to P - 1.
    if (end <= P) return TALEVERK_STATUS_OK;
    return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                "moonshine_streaming stream: committing %d encoder frames would pass the %d rows of "
                "adapter.pos_emb.weight (~%lld ms); the text committed so far stands. See "
                "taleverk_capabilities.max_audio_ms.",
                end, P, static_cast<long long>(max_audio_ms(m.hparams)));
}

// Projects n new frames to keys and values for each decoder layer and appends them to the host
// lists. The lists are needed because the KV cache is rebuilt when the number of frames changes;
// with them, older frames need no second encoding. Nothing is appended before the compute has
// succeeded, so the layers keep equal lengths after a failed compute.
taleverk_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& adapted, int32_t n) {
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    if (n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const size_t L = m.weights.dec.size();
    // stream_begin sets up one list per decoder layer, and the loops below index by layer without
    // further checks.
    if (s.live.cross_k.size() != L || s.live.cross_v.size() != L)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                    "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                    s.live.cross_k.size(), s.live.cross_v.size(), static_cast<int>(L));
    if (taleverk_status st = reserve_scheduler(s, m.selection.backends, 16384, "moonshine_streaming: ggml_backend_sched_new failed"))
        return st;
    // The old context is freed before the new one is created, so the two do not take up memory
    // together.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(8 * kMiB));
    if (!s.compute_ctx)
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
    ggml_context* ctx = s.compute_ctx.get();
    const int32_t D = m.hparams.dec_d_model;
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n);
    name_tensor(in, "dec.encoder_in_adapted.proj");
    ggml_set_input(in);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    std::vector<ggml_tensor*> ks, vs;
    for (size_t l = 0; l < L; ++l) {
        char name[64];
        ggml_tensor* k = ggml_mul_mat(ctx, m.weights.dec[l].ck_w, in);
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        name_tensor(k, name);
        ggml_tensor* v = ggml_mul_mat(ctx, m.weights.dec[l].cv_w, in);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        name_tensor(v, name);
        // All the projections are read after the graph has finished, so each is marked as an
        // output; otherwise a later layer could reuse its memory.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(gf, k);
        ggml_build_forward_expand(gf, v);
        ks.push_back(k);
        vs.push_back(v);
    }
    // The scheduler still holds the allocation of the previous graph, here the adapter's, and has
    // to drop it before it takes another.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
    ggml_backend_tensor_set(in, adapted.data(), 0, static_cast<size_t>(D) * n * sizeof(float));
    const int64_t t0 = ggml_time_us();
    if (compute_graph(s.sched.get(), gf, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    const size_t count = static_cast<size_t>(D) * n;
    for (size_t l = 0; l < L; ++l) {
        // Handles keys and then values of one layer alike, adding the new rows behind the old ones
        // so that the lists stay in frame order.
        for (auto [t, list] : {std::pair{ks[l], &s.live.cross_k[l]}, std::pair{vs[l], &s.live.cross_v[l]}}) {
            const size_t at = list->size();
            list->resize(at + count);
            ggml_backend_tensor_get(t, list->data() + at, 0, count * sizeof(float));
        }
    }
    s.decode_us += ggml_time_us() - t0;
    return TALEVERK_STATUS_OK;
}

// Copies host rows into one layer's region of a cache tensor of F32 or F16.
void upload_rows(ggml_tensor* cache, const std::vector<float>& rows, size_t offset_values) {
    if (cache->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(cache, rows.data(), offset_values * sizeof(float), rows.size() * sizeof(float));
        return;
    }
    // An F16 cache needs the rows converted first. The offset is given in values rather than
    // bytes, so each branch scales it by its own element size.
    std::vector<ggml_fp16_t> half(rows.size());
    ggml_fp32_to_fp16_row(rows.data(), half.data(), static_cast<int64_t>(rows.size()));
    ggml_backend_tensor_set(cache, half.data(), offset_values * sizeof(ggml_fp16_t), half.size() * sizeof(ggml_fp16_t));
}

}  // namespace

bool accepts_ext_kind(const taleverk_model*, int32_t scope, uint32_t kind) {
    return scope == TALEVERK_EXT_SCOPE_STREAM && kind == TALEVERK_EXT_KIND_MSST;
}

// Makes the same checks as stream_begin but leaves the session untouched, so a caller can test
// parameters beforehand.
taleverk_status stream_check(taleverk_session* session, const taleverk_run_params*, const taleverk_stream_params* sp) {
    if (session == nullptr || model_of(session).selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    return check_ext(sp);
}

// Starts a stream from a blank state. All checks come before the first change, so a refused call
// leaves the earlier stream state as it was.
taleverk_status stream_begin(taleverk_session* session, const taleverk_run_params*, const taleverk_stream_params* sp) {
    if (session == nullptr || model_of(session).selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (auto st = check_ext(sp)) return st;
    auto& s = session_of(session);
    const MoonshineStreamingModel& m = model_of(session);
    const auto* ext = ext_of(sp);
    // An interval of 0 is a real choice and differs from -1: it leads to the minimum of one frame
    // below, not to the default.
    const int32_t interval = ext != nullptr && ext->min_decode_interval_ms >= 0 ? ext->min_decode_interval_ms
                                                                                : kDefaultIntervalMs;
    debug::init_dump_dir();
    StreamState& l = s.live;
    // Replacing the whole struct also drops audio, history and committed tokens of an earlier
    // stream. warm_up is not set below and keeps the value the fresh struct gives it.
    l = StreamState{};
    l.cross_k.assign(m.weights.dec.size(), {});
    l.cross_v.assign(m.weights.dec.size(), {});
    l.left = m.hparams.left_context();
    l.ahead = m.hparams.lookahead();
    l.spf = m.hparams.frame_samples();
    const int64_t per_frame_ms_x = int64_t{l.spf} * 1000;
    // Converts milliseconds to frames at 16 kHz, rounding up. With spf = 320, 240 ms is 3840000 /
    // 320000 = 12 frames, and 250 ms gives 12.5, so 13. The lower bound of 1 covers an interval of
    // 0.
    l.min_interval_frames =
        std::max<int32_t>(1, static_cast<int32_t>((int64_t{interval} * 16000 + per_frame_ms_x - 1) / per_frame_ms_x));
    // Old cross rows belong to other audio. With cross_ready false, decode refuses to run until
    // cross_kv_commit has loaded new ones.
    s.kv.n_filled = s.kv.n_used = 0;
    s.kv.cross_ready = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    return TALEVERK_STATUS_OK;
}

// Encodes frames a to b but commits just c to d; the rest serves as context on either side. With a
// = 24, b = 60, c = 40, d = 52 and warm_up = 4, it encodes frames 20 to 59 and keeps rows 20 to 31
// of the result. c must be the current commit point, because the new rows are appended to the
// lists.
taleverk_status flush_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t a, int32_t b,
                            int32_t c, int32_t d) {
    StreamState& l = s.live;
    if (!(c < d && a >= 0 && a <= c && b >= d)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The convolutions see zeros before the first sample of a slice, where the recording has real
    // audio. The extra h frames absorb that edge and are dropped later. Near the start of the
    // stream h shrinks to a, so the slice begins at sample 0.
    const int32_t h = std::min(a, l.warm_up);
    const int64_t start = int64_t{l.spf} * (a - h), end = int64_t{l.spf} * b;
    // pcm holds samples from pcm_start on, so anything earlier has been trimmed and cannot be
    // encoded again.
    if (start < l.pcm_start)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR,
                    "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                    static_cast<long long>(start), static_cast<long long>(l.pcm_start));
    if (end > l.pcm_start + static_cast<int64_t>(l.pcm.size())) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t n = end - start;
    if (n < 1 || n % m.hparams.frame_len != 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> rows;
    int32_t t_enc = 0;
    if (auto st = encode_window(s, m, l.pcm.data() + (start - l.pcm_start), static_cast<int32_t>(n), rows, t_enc))
        return st;
    // The rows are cut out by index below, so a different frame count would pick the wrong frames
    // or read past the end.
    if (t_enc != b - a + h)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)",
                    t_enc, b - a + h);
    const int32_t dm = m.hparams.enc_d_model;
    std::vector<float> kept(rows.begin() + static_cast<int64_t>(c - a + h) * dm,
                            rows.begin() + static_cast<int64_t>(d - a + h) * dm);
    std::vector<float> adapted;
    // c is passed as the first position, so the frames get their absolute place in the stream
    // instead of counting from 0 in each slice.
    if (auto st = run_adapter(s, m, kept, d - c, c, adapted)) return st;
    if (adapted.size() != static_cast<size_t>(d - c) * m.hparams.dec_d_model) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (auto st = cross_kv_proj(s, m, adapted, d - c)) return st;
    // Moved last, after the lists have grown. If an earlier step fails, the commit point stays put
    // and the same frames can be tried again.
    l.committed = d;
    return TALEVERK_STATUS_OK;
}

// Loads all committed frames into the KV cache and decodes them from the start token, with
// committed_ids forced as the prefix. The old result is cleared first, so after an error the
// session holds no transcript from the previous pass.
taleverk_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool first_step,
                                bool quiet) {
    StreamState& l = s.live;
    const int32_t T = l.committed;
    if (T < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    s.clear_result_fields();
    if (auto st = ensure_kv_cache(s, m, T)) return st;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    const size_t D = static_cast<size_t>(m.hparams.dec_d_model), want = D * static_cast<size_t>(T);
    const int64_t t0 = ggml_time_us();
    for (size_t layer = 0; layer < l.cross_k.size(); ++layer) {
        // Each layer takes exactly D * T values, and the next layer starts right behind it at
        // layer * want. A list of another length would leave gaps or run into its neighbour.
        if (l.cross_k[layer].size() != want || l.cross_v[layer].size() != want)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                        "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                        static_cast<int>(layer), l.cross_k[layer].size(), l.cross_v[layer].size(), want);
        upload_rows(s.kv.cross_k, l.cross_k[layer], layer * want);
        upload_rows(s.kv.cross_v, l.cross_v[layer], layer * want);
    }
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    if (auto st = decode(s, m, T, first_step, quiet, l.committed_ids)) return st;
    // Records how far the transcript reaches; stream_feed measures its interval from here, and
    // stream_finalize uses it to skip a needless decode.
    l.decoded = T;
    return TALEVERK_STATUS_OK;
}

// Finds how many leading tokens the last N transcripts agree on, with N = 3 when agreement_n is 0.
// With N = 3, the transcripts {5, 6, 7}, {5, 6, 8} and {5, 6, 8, 9} give 2. Until N transcripts
// have been seen the answer is 0, and N = 1 accepts the newest one whole without touching the
// history.
int32_t stable_prefix_length(MoonshineStreamingSession& s, const std::vector<int32_t>& h) {
    const int32_t N = s.stream.agreement_n == 0 ? 3 : s.stream.agreement_n;
    if (N == 1) return static_cast<int32_t>(h.size());
    auto& hist = s.live.history;
    hist.push_back(h);
    while (hist.size() > static_cast<size_t>(N)) hist.erase(hist.begin());
    if (hist.size() < static_cast<size_t>(N)) return 0;
    size_t n = hist.front().size();
    for (const auto& x : hist) {
        size_t i = 0;
        while (i < n && i < x.size() && x[i] == hist.front()[i]) ++i;
        n = i;
    }
    return static_cast<int32_t>(n);
}

// Appends samples, commits the frames that have enough audio after them and decodes again when
// enough new frames have gathered. A call may well do no more than buffer its audio, and u is
// filled in that case too.
taleverk_status stream_feed(taleverk_session* session, const float* samples, int32_t n, taleverk_stream_update* u) {
    if (session == nullptr || model_of(session).selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = session_of(session);
    const MoonshineStreamingModel& m = model_of(session);
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    StreamState& l = s.live;
    l.pcm.insert(l.pcm.end(), samples, samples + n);
    l.input_us += int64_t{n} * 1000000 / 16000;
    // Counts whole frames since the start of the stream, trimmed audio included; samples of an
    // unfinished frame wait in pcm for the next call.
    const int32_t available = static_cast<int32_t>((l.pcm_start + static_cast<int64_t>(l.pcm.size())) / l.spf);
    bool changed = false;
    if (available - l.ahead > l.committed) {
        if (auto st = past_position_table(m, available - l.ahead)) return st;
        // The slice reaches back by left frames for attention and forward to all available audio,
        // but the last ahead frames serve as lookahead and stay uncommitted.
        if (auto st = flush_slice(s, m, std::max(l.committed - l.left, 0), available, l.committed, available - l.ahead))
            return st;
        l.committed_us = int64_t{l.spf} * 1000000 * l.committed / 16000;
        // The next slice will begin left + warm_up frames before the commit point, so older
        // samples can go. With committed = 100, left = 16, warm_up = 4 and spf = 320, everything
        // before sample 25600 is dropped. Keeping fewer would trip the underrun check in
        // flush_slice.
        const int64_t keep = int64_t{std::max(l.committed - l.left - l.warm_up, 0)} * l.spf;
        if (keep > l.pcm_start && keep - l.pcm_start < static_cast<int64_t>(l.pcm.size())) {
            l.pcm.erase(l.pcm.begin(), l.pcm.begin() + (keep - l.pcm_start));
            l.pcm_start = keep;
        }
        if (l.committed - l.decoded >= l.min_interval_frames) {
            // Copied now because cross_kv_commit clears the result fields before it decodes.
            const std::string before = s.full_text;
            if (auto st = cross_kv_commit(s, m, false, true)) return st;
            std::vector<int32_t> ids;
            for (const TokenEntry& t : s.tokens) ids.push_back(t.id);
            const int32_t stable = stable_prefix_length(s, ids);
            // The committed tokens stand as the next re-decode's prefix, so
            // committed text only grows.
            if (s.stream.commit_policy != 1 && stable > static_cast<int32_t>(l.committed_ids.size()))
                l.committed_ids.assign(ids.begin(), ids.begin() + std::min<size_t>(stable, ids.size()));
            // Takes the larger value, so the count reported to the caller does not go down during
            // feeding.
            s.stream.committed_tokens = std::max(s.stream.committed_tokens, static_cast<int32_t>(l.committed_ids.size()));
            if (s.full_text != before) {
                ++s.stream.revision;
                changed = true;
            }
        }
    }
    fill(s, u, changed, false);
    return TALEVERK_STATUS_OK;
}

// Ends the stream: pads the audio, commits the frames still waiting and makes sure the transcript
// covers them. On an error the update is still filled, so the caller learns how far the stream
// got.
taleverk_status stream_finalize(taleverk_session* session, taleverk_stream_update* u) {
    if (session == nullptr || model_of(session).selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = session_of(session);
    const MoonshineStreamingModel& m = model_of(session);
    StreamState& l = s.live;
    auto failed = [&](taleverk_status st) {
        if (u != nullptr) {
            fill(s, u, s.has_result != 0, false);
        }
        return st;
    };
    if (!l.pcm.empty() || l.pcm_start > 0) {
        const int32_t N = m.hparams.frame_len;
        l.pcm.resize((l.pcm.size() + N - 1) / N * N, 0.0f);
        const int32_t total = static_cast<int32_t>((l.pcm_start + static_cast<int64_t>(l.pcm.size())) / l.spf);
        if (l.committed < total) {
            if (auto st = past_position_table(m, total)) return failed(st);
            // The end of the slice and the end of the commit are both total, as no more lookahead
            // will come.
            if (auto st = flush_slice(s, m, std::max(l.committed - l.left, 0), total, l.committed, total))
                return failed(st);
        }
        if (l.committed > 0) {
            // Decoding again is needed only if frames were added since the last pass or no result
            // exists; otherwise the transcript from the last feed stands.
            if (l.decoded < l.committed || !s.has_result) {
                if (auto st = cross_kv_commit(s, m, true, false)) return failed(st);
            } else if (s.output_truncated) {
                // Passes made while feeding log truncation at debug level, so the warning is given
                // here when such a result becomes the final one.
                log(TALEVERK_LOG_WARN,
                    "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
                    s.output_repetition ? "stopped when the output began repeating" : "reached the generation budget");
            }
            l.committed_us = l.input_us;
            // With no more audio to come, the whole transcript counts as committed, whatever
            // prefix the earlier passes agreed on.
            s.stream.committed_tokens = static_cast<int32_t>(s.tokens.size());
            s.stream.committed_words = static_cast<int32_t>(s.words.size());
            s.stream.committed_segments = static_cast<int32_t>(s.segments.size());
            l.history.clear();
            ++s.stream.revision;
            fill(s, u, s.has_result != 0, true);
            return TALEVERK_STATUS_OK;
        }
    }
    // Reached when no frame was ever committed, for instance with no audio at all. The stream
    // still ends normally, with the revision raised and no change of result reported.
    l.committed_us = l.input_us;
    ++s.stream.revision;
    fill(s, u, false, true);
    return TALEVERK_STATUS_OK;
}

// Drops the stream's audio, cross rows and token history. The per-layer lists are emptied one by
// one rather than removed, so their number still matches the decoder layers.
void stream_reset(taleverk_session* session) {
    if (session == nullptr) return;
    auto& s = session_of(session);
    StreamState& l = s.live;
    l.pcm.clear();
    l.pcm_start = 0;
    for (auto& k : l.cross_k) k.clear();
    for (auto& v : l.cross_v) v.clear();
    l.committed = l.decoded = 0;
    l.history.clear();
    l.committed_ids.clear();
}

}  // namespace tvk::moonshine_streaming
