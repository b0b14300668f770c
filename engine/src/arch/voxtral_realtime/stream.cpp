// Live streams of Voxtral Realtime: the offline run cut into pieces. The
// padded timeline is encoded as its mel frames arrive (the stem with its
// carried convolution state, the blocks over a ring of past keys and
// values), and the decoder steps once per new audio token over a window of
// its own ring; decoded tokens are never revised.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "blocks/common.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral_realtime.h"
#include "graph_threads.h"
#include "vector_gelu.h"

namespace tvk::voxtral_realtime {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Upper bound on the encoder frames put through one graph in encode_step. build_encoder_chunk
// rejects a frame count that is not a multiple of the downsample factor, so this value has to stay
// divisible by that factor.
constexpr int32_t kChunkFrames = 512;

Session& session_of(taleverk_session* s) { return *static_cast<Session*>(s); }
const Model& model_of(const taleverk_session* s) { return *static_cast<const Model*>(s->model); }

const taleverk_voxtral_realtime_stream_ext* ext_of(const taleverk_stream_params* sp) {
    return sp != nullptr ? static_cast<const taleverk_voxtral_realtime_stream_ext*>(sp->extension) : nullptr;
}

// The entry points that call this return an error when it is false, before they cast the session
// and the model to their concrete types.
bool model_ready(const taleverk_session* s) {
    return s != nullptr && s->model != nullptr && !static_cast<const Model*>(s->model)->selection.backends.empty();
}

// Total samples received since stream_begin. Trimming moves samples from retained to dropped, so
// the sum does not change when old audio is erased.
int64_t samples_fed(const StreamLive& l) { return l.dropped + int64_t(l.retained.size()); }
int64_t token_samples(const HParams& h) { return int64_t(h.audio_length_per_tok) * h.fe.hop_length; }

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int hd, int n_ctx, float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, hd, GGML_ROPE_TYPE_NEOX, n_ctx, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Convolves without padding, so the caller has to put the missing left context in front of x. The
// bias is reshaped to [1, channels, 1] to broadcast over time.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    x = conv_1d(ctx, w, x, stride, 0, 1);
    return gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

// Allocates the graph on the session's scheduler, uploads its inputs and computes.
taleverk_status compute_stream_graph(Session& s, const Model& m, ggml_cgraph* g, const std::function<void()>& inputs,
                                     int64_t* compute_us) {
    if (taleverk_status st = reserve_scheduler(s, m.selection.backends, 16384, "voxtral_realtime: ggml_backend_sched_new failed"))
        return st;
    // The scheduler still holds the previous graph's allocation, whose tensors may be gone after
    // fresh(), so it is reset before the new graph is placed.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), g))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.");
    // The input tensors get their backend memory in the allocation above, so uploading has to come
    // after it and before the compute.
    inputs();
    const int64_t t0 = ggml_time_us();
    const int rc = int(compute_graph(s.sched.get(), g, s.n_threads));
    if (rc != 0) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", rc);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    // Counts the compute alone, without allocation and upload, and adds to the caller's total only
    // on success.
    if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
    return TALEVERK_STATUS_OK;
}

taleverk_status fresh(Session& s, size_t mib) {
    // The old context is released before the new one is created, so the two do not occupy memory
    // together. Every tensor pointer from the previous graph is invalid from here on.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return s.compute_ctx ? TALEVERK_STATUS_OK
                         : fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                                "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
}

// Replaces the session's whole result with one segment ending at end_ms. Callers pass the full
// transcript so far, not an increment.
void set_stream_text(taleverk_session& s, const std::string& text, int64_t end_ms) {
    s.full_text = text;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
    SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s.segments.assign(1, seg);
}

// Builds one row per new frame over the readable ring slots, using absolute frame numbers. A key
// is open when it is not later than the query and fewer than window frames behind it. With window
// 4, first_key 0, first_query 3, read_len 5 and n_new 2, the first row opens columns 0 to 3 and
// the second opens 1 to 4.
std::vector<ggml_fp16_t> chunk_mask(int32_t read_len, int32_t n_new, int64_t first_key, int64_t first_query,
                                    int32_t window) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> m(size_t(read_len) * size_t(n_new), off);
    for (int32_t i = 0; i < n_new; ++i)
        for (int32_t j = 0; j < read_len; ++j) {
            const int64_t key = first_key + j, query = first_query + i;
            if (key <= query && query - key < window) m[size_t(i) * read_len + j] = zero;
        }
    return m;
}

// The encoder step: more audio tokens from the timeline up to `end`.
// *idle is set when too few mel frames are usable yet.
taleverk_status encode_step(Session& s, const Model& m, bool final_call, bool* idle) {
    StreamLive& l = s.live;
    const HParams& h = m.hparams;
    // The timeline begins with lead samples of silence, so received sample i sits at timeline
    // position lead + i. The silence is not stored; it is recreated as zeros in buf below.
    const int64_t tok = token_samples(h), lead = int64_t(m.special.left_pad_tokens) * tok, fed = samples_fed(l);
    // The final call rounds the audio up to a whole token and adds delay + 11 tokens of silence
    // after it. With 1280 samples per token, 3000 received samples round up to 3840. Other calls
    // end exactly at the last received sample.
    const int64_t end = final_call ? (fed + tok - 1) / tok * tok + lead + int64_t(l.delay + 11) * tok : lead + fed;
    // Mel computation restarts four frames before the first frame not yet embedded, so the new
    // frames do not lie at the left edge of the buffer. Near the start of the stream it begins at
    // frame 0.
    const int32_t a = std::max(0, l.mel_embedded - 4);
    const int64_t from = int64_t(a) * h.fe.hop_length;
    // Received samples before the first one still needed go.
    const int64_t drop = std::clamp<int64_t>(from - lead - l.dropped, 0, int64_t(l.retained.size()));
    if (drop > 0) {
        l.retained.erase(l.retained.begin(), l.retained.begin() + drop);
        l.dropped += drop;
        // decode_mark is an index into retained, so it has to move back by the number of samples
        // erased from the front.
        l.decode_mark = std::max<int64_t>(0, l.decode_mark - drop);
    }
    // Starts as silence. The loop below copies just the part of the timeline that overlaps
    // received audio, which leaves zeros for the lead and for the padding at the end.
    std::vector<float> buf(size_t(std::max<int64_t>(end - from, 0)), 0.0f);
    for (int64_t t = std::max(from, lead + l.dropped); t < std::min(end, lead + fed); ++t)
        buf[size_t(t - from)] = l.retained[size_t(t - lead - l.dropped)];
    const int64_t t0 = ggml_time_us();
    std::vector<float> feats;
    int32_t bins = 0, count = 0;
    // An empty window is refused before the front end is called.
    if (buf.empty() || m.frontend->compute(buf.data(), buf.size(), feats, bins, count, s.n_threads) != 0)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    l.mel_us += ggml_time_us() - t0;
    if (bins != h.num_mel_bins) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Counted from the start of the timeline, like mel_embedded, and not from the start of buf.
    int32_t usable = a + count;
    // Before the end of the stream, frame f counts only if f * hop_length + win_length fits within
    // end, because later audio could still alter frames beyond that. With end 2000, window 400 and
    // hop 160, 1600 / 160 + 1 gives 11 usable frames, the last covering 1600 to 2000.
    if (!final_call && end >= h.fe.win_length)
        usable = std::min<int32_t>(usable, int32_t((end - h.fe.win_length) / h.fe.hop_length) + 1);
    if (!final_call && end < h.fe.win_length) usable = 0;
    // With this few frames the step gives up, and idle makes stream_process return without
    // decoding or touching the text.
    if (usable <= 4) {
        *idle = true;
        return TALEVERK_STATUS_OK;
    }
    const int32_t k = h.downsample;
    // Token count of the complete timeline, which decode_step uses as its limit. It is set before
    // the early return below, so the limit exists even when no new frames are left to embed.
    if (final_call) l.final_tokens = encoder_frames(usable) / k;
    // The second convolution halves the frame rate and the projection joins k encoder frames into
    // one token, so mel frames are taken in groups of 2k. With k 4, 101 usable and 32 embedded, 69
    // / 8 gives 8 groups: N is 32, n is 64 and 5 frames wait for the next call.
    const int32_t N = k * ((usable - l.mel_embedded) / (2 * k)), n = 2 * N;
    // Not reported as idle, so the decoder still runs over tokens that are already encoded.
    if (n < 1) return TALEVERK_STATUS_OK;

    // The stem over frames E .. E + n - 1 (frame-major rows of bins).
    const int32_t E = l.mel_embedded, M = bins, d = h.enc_d_model;
    std::vector<float> chunk(size_t(n) * M);
    // feats holds one row per bin with count frames in each, while the graph wants one row per
    // frame. E + f - a turns an absolute frame into a column of feats: with E 32 and a 28, the
    // first new frame is column 4.
    for (int32_t f = 0; f < n; ++f)
        for (int32_t b = 0; b < M; ++b) chunk[size_t(f) * M + b] = feats[size_t(b) * count + (E + f - a)];
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    const int64_t c0 = ggml_time_us();
    if (taleverk_status st = fresh(s, 64)) return st;
    EmbedderChunk ec = build_embedder_chunk(s.compute_ctx.get(), m.weights, h, n);
    if (ec.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = compute_stream_graph(s, m, ec.graph, [&] {
            ggml_backend_tensor_set(ec.mel, chunk.data(), 0, chunk.size() * sizeof(float));
            ggml_backend_tensor_set(ec.cache0, l.conv0_cache.data(), 0, l.conv0_cache.size() * sizeof(float));
            ggml_backend_tensor_set(ec.cache1, l.conv1_cache.data(), 0, l.conv1_cache.size() * sizeof(float));
        }, nullptr))
        return st;
    std::vector<float> embedded(size_t(N) * d);
    ggml_backend_tensor_get(ec.out, embedded.data(), 0, embedded.size() * sizeof(float));
    // Both convolution caches are replaced after the compute has succeeded, and mel_embedded
    // advances with them. They have to describe the frames just before mel_embedded, or the next
    // chunk would not join on to this one.
    ggml_backend_tensor_get(ec.cache1_next, l.conv1_cache.data(), 0, l.conv1_cache.size() * sizeof(float));
    std::copy(chunk.end() - 2 * M, chunk.end(), l.conv0_cache.begin());
    l.mel_embedded = E + n;
    l.conv_us += ggml_time_us() - c0;

    const int64_t e0 = ggml_time_us();
    // Each pass keeps ring_offset + write_slot equal to frames, so a ring slot plus ring_offset
    // gives the absolute frame stored there. The mask depends on this.
    for (int32_t done = 0; done < N;) {
        const int32_t n_new = std::min(N - done, kChunkFrames);
        // When the chunk would run past the end, the newest enc_window rows move to the front.
        // With a window of 750 and write_slot 1500, rows 750 to 1499 go to slots 0 to 749,
        // ring_offset grows by 750 and write_slot becomes 750.
        if (l.write_slot + n_new > kRingSlots) {
            const int32_t keep = std::min(h.enc_window, l.write_slot);
            shift_encoder_ring(s, m, keep, l.write_slot);
            l.ring_offset += l.write_slot - keep;
            l.write_slot = keep;
        }
        // The first new frame can look back enc_window - 1 frames, so reading starts there, or at
        // slot 0 while the history is shorter. With window 750, write_slot 1000 and 512 new
        // frames, read_start is 251 and read_len 1261, which includes the new rows.
        const int32_t read_start = l.write_slot >= h.enc_window - 1 ? l.write_slot - h.enc_window + 1 : 0;
        const int32_t read_len = l.write_slot + n_new - read_start;
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (taleverk_status st = fresh(s, 256)) return st;
        EncoderChunk enc = build_encoder_chunk(s.compute_ctx.get(), m.weights, h, l.ring, n_new, l.write_slot,
                                               read_start, read_len, s.flash_encoder);
        if (enc.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        std::vector<int32_t> pos(static_cast<size_t>(n_new));
        // Positions are absolute frames, not slots. Keys already in the ring were rotated by their
        // absolute position, so they stay valid after the ring is shifted.
        for (int32_t i = 0; i < n_new; ++i) pos[size_t(i)] = l.frames + i;
        const auto mask = chunk_mask(read_len, n_new, int64_t(l.ring_offset) + read_start, l.frames, h.enc_window);
        if (taleverk_status st = compute_stream_graph(s, m, enc.graph, [&] {
                ggml_backend_tensor_set(enc.embed, &embedded[size_t(done) * d], 0, size_t(n_new) * d * sizeof(float));
                ggml_backend_tensor_set(enc.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
                ggml_backend_tensor_set(enc.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            }, &l.enc_compute_us))
            return st;
        const size_t rows = size_t(enc.n_tokens) * h.hidden, at = l.embeddings.size();
        l.embeddings.resize(at + rows);
        ggml_backend_tensor_get(enc.proj_out, &l.embeddings[at], 0, rows * sizeof(float));
        // The counters advance after the chunk's output has been read back, so write_slot does not
        // cover rows of a chunk that failed to compute.
        l.write_slot += n_new;
        l.frames += n_new;
        l.n_tokens += enc.n_tokens;
        done += n_new;
    }
    l.enc_us += ggml_time_us() - e0;
    return TALEVERK_STATUS_OK;
}

// pos is an absolute token position, and emb_dropped accounts for rows already erased. It must lie
// within the rows still held, and the pointer is valid until embeddings is resized or trimmed.
const float* audio_row(const StreamLive& l, int32_t pos, int32_t hidden) {
    return &l.embeddings[size_t(pos - l.emb_dropped) * size_t(hidden)];
}

taleverk_status decode_step(Session& s, const Model& m, bool final_call) {
    StreamLive& l = s.live;
    const HParams& h = m.hparams;
    // Prompt length: the left padding, the delay and one more position. With 32 pad tokens and a
    // delay of 6 it is 39.
    const int32_t H = h.hidden, T_p = m.special.left_pad_tokens + l.delay + 1;
    const int64_t d0 = ggml_time_us();
    if (!l.started) {
        // The prefill needs one audio embedding per prompt position, so decoding waits until that
        // many tokens are encoded.
        if (l.n_tokens < T_p) return TALEVERK_STATUS_OK;
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_filled = s.kv.n_used = 0;
        if (taleverk_status st = fresh(s, 64)) return st;
        DecoderGraph pg = build_prefill(s.compute_ctx.get(), m.weights, h, s.kv, s.ada, T_p, s.flash_decoder);
        if (pg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        // The prompt is the begin token followed by pads; set_prefill_inputs pairs it with audio
        // rows 0 to T_p - 1.
        std::vector<int32_t> prompt(static_cast<size_t>(T_p), m.special.pad);
        prompt[0] = m.special.bos;
        if (taleverk_status st = compute_stream_graph(
                s, m, pg.graph, [&] { set_prefill_inputs(pg, prompt, audio_row(l, 0, H), H); }, nullptr))
            return st;
        s.kv.n_filled = s.kv.n_used = T_p;
        std::vector<float> logits(size_t(h.vocab_size));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
        // The prefill already yields the first output token. It becomes the input of the step at
        // position T_p.
        l.current = causal_lm::host_argmax(logits.data(), int64_t(logits.size()));
        if (debug::dump_enabled()) l.dump_logits = logits;
        l.tokens.push_back(l.current);
        l.next_pos = T_p;
        l.started = true;
    }
    // The final call also stops at the token count computed from the usable mel frames. A negative
    // final_tokens means no such count was set.
    const int32_t limit = final_call && l.final_tokens >= 0 ? std::min(l.final_tokens, l.n_tokens) : l.n_tokens;
    if (!l.ended && l.next_pos < l.n_tokens) {
        const int32_t n_kv = s.kv.n_ctx;
        if (taleverk_status st = fresh(s, 64)) return st;
        // One single-token graph serves the whole loop. It spans all n_kv slots and leaves it to
        // the mask to choose the visible ones, so its shape does not change from step to step.
        DecoderGraph sg = build_step(s.compute_ctx.get(), m.weights, h, s.kv, s.ada, n_kv, s.flash_decoder);
        if (sg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
        bool allocated = false;
        while (!l.ended) {
            const int32_t e = l.next_pos;
            if (e >= std::min(h.dec_max_positions, limit)) break;
            if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
            std::fill(mask.begin(), mask.end(), off);
            // Opens the last dec_window positions, wrapped into the ring. With n_kv 6, window 4
            // and e 7, positions 4 to 7 open slots 4, 5, 0 and 1. n_kv must be at least
            // dec_window, which stream_begin ensures, or two visible positions would share a slot.
            for (int32_t p = std::max(0, e - h.dec_window + 1); p <= e; ++p) mask[size_t(p % n_kv)] = zero;
            // The slot written for position e. It replaces position e - n_kv, which has already
            // left the window.
            const int64_t row = e % n_kv;
            auto inputs = [&] {
                ggml_backend_tensor_set(sg.ids, &l.current, 0, sizeof(int32_t));
                // Each step combines the previously decoded token with the audio embedding of its
                // own position, hence one step per audio token.
                ggml_backend_tensor_set(sg.audio, audio_row(l, e, H), 0, size_t(H) * sizeof(float));
                ggml_backend_tensor_set(sg.positions, &e, 0, sizeof e);
                ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
                ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            };
            if (!allocated) {
                if (taleverk_status st = compute_stream_graph(s, m, sg.graph, inputs, nullptr)) return st;
                allocated = true;
            } else {
                // Later steps reuse the allocation made by the first and just overwrite the
                // inputs. Nothing may reset the scheduler or compute context inside this loop.
                inputs();
                if (compute_graph(s.sched.get(), sg.graph, s.n_threads) != GGML_STATUS_SUCCESS)
                    return TALEVERK_STATUS_BACKEND_ERROR;
            }
            // Steps start at e = T_p, so this is the eighth one.
            if (e == T_p + 7 && debug::dump_enabled()) {
                l.dump_logits_gen8.resize(size_t(h.vocab_size));
                ggml_backend_tensor_get(sg.logits, l.dump_logits_gen8.data(), 0,
                                        l.dump_logits_gen8.size() * sizeof(float));
            }
            int32_t token = 0;
            // The graph picks the token itself, so one integer is read back instead of a full row
            // of logits.
            ggml_backend_tensor_get(sg.argmax, &token, 0, sizeof token);
            l.current = token;
            l.next_pos = e + 1;
            s.kv.n_filled = s.kv.n_used = std::min(n_kv, e + 2);
            // The end token is not added to tokens, and ended stops decoding in all later calls of
            // this stream.
            if (token == m.special.eos) {
                l.ended = true;
                break;
            }
            l.tokens.push_back(token);
        }
    }
    // Reported when audio remains beyond the position cap and no end token was seen. The
    // output_truncated flag keeps the warning from repeating on later calls.
    if (h.dec_max_positions < limit && !l.ended && l.next_pos >= h.dec_max_positions && !s.output_truncated) {
        s.output_truncated = 1;
        log(TALEVERK_LOG_WARN,
            "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
            "incomplete.",
            h.dec_max_positions);
    }
    l.dec_us += ggml_time_us() - d0;
    // Rows before next_pos have been consumed and can go; raising emb_dropped by the same amount
    // keeps audio_row's absolute positions correct. With emb_dropped 39 and next_pos 45, six rows
    // are erased. Dumping keeps them because final_dumps writes them all.
    if (!debug::dump_enabled() && l.next_pos > l.emb_dropped) {
        const int64_t rows = std::min<int64_t>(l.next_pos - l.emb_dropped, int64_t(l.embeddings.size() / size_t(H)));
        l.embeddings.erase(l.embeddings.begin(), l.embeddings.begin() + rows * H);
        l.emb_dropped += rows;
    }
    return TALEVERK_STATUS_OK;
}

// Every audio embedding of the stream (none is dropped while dumping) and
// the kept prefill and eighth-step logits.
void final_dumps(const StreamLive& l, const HParams& h) {
    const int64_t rows = int64_t(l.embeddings.size()) / h.hidden;
    if (rows > 0) {
        const int64_t shape[2] = {h.hidden, rows};
        debug::dump_host_f32("proj.out", l.embeddings.data(), int64_t(l.embeddings.size()), shape, 2, "proj");
    }
    // A stream that ended before the prefill or before the eighth step leaves that vector empty,
    // and no dump is written for it.
    for (const auto& [name, logits] : {std::pair{"stream.logits_raw", &l.dump_logits},
                                       std::pair{"stream.logits_raw.gen8", &l.dump_logits_gen8}})
        if (!logits->empty()) {
            const int64_t shape[1] = {int64_t(logits->size())};
            debug::dump_host_f32(name, logits->data(), int64_t(logits->size()), shape, 1, "stream");
        }
}

taleverk_status stream_process(Session& s, const Model& m, bool final_call, bool& changed) {
    changed = false;
    if (!m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    StreamLive& l = s.live;
    // Without retained audio an ordinary call has nothing to do. A final call still proceeds,
    // since it has padding to encode.
    if (!final_call && l.retained.empty()) return TALEVERK_STATUS_OK;
    bool idle = false;
    // Encoding comes first because it appends the audio embeddings that decode_step consumes.
    if (taleverk_status st = encode_step(s, m, final_call, &idle)) return st;
    if (idle) return TALEVERK_STATUS_OK;
    if (taleverk_status st = decode_step(s, m, final_call)) return st;
    const HParams& h = m.hparams;
    // The timers accumulate over the whole stream, so the report is written once, in the final
    // call.
    if (final_call && env_flag("TALEVERK_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const double mel = l.mel_us / 1000.0, conv = l.conv_us / 1000.0, enc = l.enc_us / 1000.0,
                     dec = l.dec_us / 1000.0, sum = mel + conv + enc + dec;
        auto share = [&](double v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
        log(TALEVERK_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            mel, share(mel), conv, share(conv), enc, share(enc), l.enc_compute_us / 1000.0,
            enc - l.enc_compute_us / 1000.0, dec, share(dec), sum);
        log(TALEVERK_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            l.retained.size(), double(l.retained.size()) / std::max(1, h.fe.sample_rate),
            l.embeddings.size() / size_t(h.hidden), l.n_tokens);
    }
    if (final_call && debug::dump_enabled()) final_dumps(l, h);
    // The text is rebuilt from all tokens so far, not extended, and compared with the stored text
    // to detect a change. A final call reports a change even if the text is the same.
    const std::string text = assemble_text(m, l.tokens);
    changed = text != s.full_text || final_call;
    set_stream_text(s, text, samples_fed(l) * 1000 / std::max(1, h.fe.sample_rate));
    return TALEVERK_STATUS_OK;
}

void fill(const Session& s, taleverk_stream_update* u, bool changed, int64_t received_ms, int64_t committed_ms) {
    if (u == nullptr) return;
    u->result_changed = changed ? 1 : 0;
    u->revision = s.stream.revision;
    u->input_received_ms = received_ms;
    u->audio_committed_ms = committed_ms;
    u->buffered_ms = 0;
}

}  // namespace

bool accepts_ext_kind(const taleverk_model*, int32_t scope, uint32_t kind) {
    return scope == 1 && kind == TALEVERK_EXT_KIND_VRST;
}

// Validates without changing the session, so stream_begin can run it before discarding any state.
// No extension means defaults.
taleverk_status stream_check(taleverk_session* s, const taleverk_run_params*, const taleverk_stream_params* sp) {
    if (!model_ready(s)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const auto* ext = ext_of(sp);
    if (ext == nullptr) return TALEVERK_STATUS_OK;
    // The header is checked against the expected kind and size before any field of the extension
    // is read.
    if (taleverk_status st = taleverk_ext_check(reinterpret_cast<const taleverk_ext*>(ext), TALEVERK_EXT_KIND_VRST,
                                                sizeof(taleverk_voxtral_realtime_stream_ext)))
        return st;
    const int32_t n = ext->num_delay_tokens;
    // Accepts -1 for the model's default delay, 1 to 15, or 30. Zero is refused.
    if (n != -1 && n != 30 && (n < 1 || n > 15)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    return ext->min_decode_interval_ms < -1 ? TALEVERK_STATUS_INVALID_ARGUMENT : TALEVERK_STATUS_OK;
}

taleverk_status stream_begin(taleverk_session* base, const taleverk_run_params* run, const taleverk_stream_params* sp) {
    if (taleverk_status st = stream_check(base, run, sp)) return st;
    Session& s = session_of(base);
    const Model& m = model_of(base);
    const HParams& h = m.hparams;
    const auto* ext = ext_of(sp);
    StreamLive& l = s.live;
    // The ring has to be freed before the next line overwrites the struct that holds its handles.
    causal_lm::kv_free(l.ring);
    l = StreamLive{};
    l.delay = ext != nullptr && ext->num_delay_tokens >= 0 ? ext->num_delay_tokens : h.default_delay;
    // The default is 1000 ms. An interval of 0 is accepted and makes every feed run the encoder
    // and decoder steps.
    l.interval_ms = ext != nullptr && ext->min_decode_interval_ms >= 0 ? ext->min_decode_interval_ms : 1000;
    // Zeros stand in for the two mel frames and the one convolution output that would precede the
    // stream, so the first chunk goes through the same graph as later ones.
    l.conv0_cache.assign(size_t(2) * h.num_mel_bins, 0.0f);
    l.conv1_cache.assign(size_t(h.enc_d_model), 0.0f);
    if (!causal_lm::kv_init(l.ring, m.backend, kRingSlots, h.enc_n_heads, h.enc_head_dim, h.enc_n_layers, 0))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    // The decoder cache belongs to the session and is reused by later streams if it is large
    // enough. It needs at least dec_window slots because decode_step addresses it as a ring.
    if (s.kv.n_ctx < h.dec_window || s.kv.k == nullptr) {
        causal_lm::kv_free(s.kv);
        if (!causal_lm::kv_init(s.kv, m.backend, h.dec_window, h.n_kv_heads, h.head_dim, h.dec_n_layers,
                                s.precision == 1 ? 0 : 1))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_used = 0;
    // The scales depend on the delay, so they are updated here, once l.delay is known and before
    // any decoder graph uses them.
    if (taleverk_status st = update_ada_scales(s, m, l.delay)) return st;
    debug::init_dump_dir();
    return TALEVERK_STATUS_OK;
}

taleverk_status stream_feed(taleverk_session* base, const float* samples, int32_t n, taleverk_stream_update* u) {
    if (!model_ready(base)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    Session& s = session_of(base);
    const Model& m = model_of(base);
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    StreamLive& l = s.live;
    l.retained.insert(l.retained.end(), samples, samples + n);
    const int64_t rate = std::max(1, m.hparams.fe.sample_rate);
    bool changed = false;
    // Runs the model once enough samples have arrived since the last run: 16000 of them at 16 kHz
    // with an interval of 1000 ms. Smaller feeds just accumulate.
    if (int64_t(l.retained.size()) - l.decode_mark >= int64_t(m.hparams.fe.sample_rate) * l.interval_ms / 1000) {
        if (taleverk_status st = stream_process(s, m, false, changed)) return st;
        // Uses the size after processing, since encode_step may have trimmed the front. On an
        // error the mark is not moved up, so the next feed finds a run due again.
        l.decode_mark = int64_t(l.retained.size());
    }
    // Committed audio stays at 0 until stream_finalize reports all of it.
    fill(s, u, changed, samples_fed(l) * 1000 / rate, 0);
    return TALEVERK_STATUS_OK;
}

taleverk_status stream_finalize(taleverk_session* base, taleverk_stream_update* u) {
    if (!model_ready(base)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    Session& s = session_of(base);
    const Model& m = model_of(base);
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    bool changed = false;
    // Runs regardless of the decode interval, so audio that was waiting for the next run is
    // included.
    if (taleverk_status st = stream_process(s, m, true, changed)) return st;
    const int64_t ms = samples_fed(s.live) * 1000 / std::max(1, m.hparams.fe.sample_rate);
    // Processing can return early as idle without writing a result. If the session has none, one
    // is stored here from whatever tokens exist.
    if (!s.has_result) set_stream_text(s, assemble_text(m, s.live.tokens), ms);
    fill(s, u, true, ms, ms);
    return TALEVERK_STATUS_OK;
}

void stream_reset(taleverk_session* base) {
    Session& s = session_of(base);
    // Frees the encoder ring before its handles are wiped. The decoder cache s.kv is left in place
    // for the next stream.
    causal_lm::kv_free(s.live.ring);
    s.live = StreamLive{};
}

// ---- the streaming graphs

EmbedderChunk build_embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n) {
    EmbedderChunk r;
    // An odd count would not halve evenly in the stride 2 convolution. The caller recognises
    // failure by the absent graph.
    if (n < 2 || n % 2 != 0) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n);
        return r;
    }
    const int64_t M = hp.num_mel_bins, d = hp.enc_d_model;
    r.mel = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n), "enc.mel.chunk.in");
    r.cache0 = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
    r.cache1 = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 1), "enc.conv1.cache");
    for (ggml_tensor* t : {r.mel, r.cache0, r.cache1}) ggml_set_input(t);
    // Two earlier mel frames go in front, so the unpadded first convolution yields exactly n
    // outputs, none of which sees a later frame.
    ggml_tensor* x = ggml_concat(ctx, r.cache0, r.mel, 1);                                      // [M, n + 2]
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), n + 2, M, 1);              // [n + 2, M, 1]
    ggml_tensor* y1 = conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);                               // [n, d, 1]
    // Time is the first dimension here, so the last frame is one element from each channel row:
    // offset n - 1, stepping by nb[1]. The view is not contiguous, hence the ggml_cont before the
    // reshape.
    ggml_tensor* last = ggml_view_2d(ctx, y1, 1, d, y1->nb[1], size_t(n - 1) * y1->nb[0]);      // [1, d]
    r.cache1_next = name_tensor(ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1), "enc.conv1.cache.next");
    ggml_tensor* prev = ggml_reshape_3d(ctx, r.cache1, 1, d, 1);
    // One carried output in front makes n + 1 inputs, which stride 2 turns into n / 2. With n 8, 9
    // inputs and a kernel of 3 give (9 - 3) / 2 + 1 = 4.
    x = ggml_concat(ctx, prev, y1, 0);                                                           // [n + 1, d, 1]
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);                                              // [n / 2, d, 1]
    r.out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, n / 2, d))), "enc.embedder.chunk.out");
    ggml_set_output(r.out);
    // Marked as an output so that its memory is not reused before the caller reads the cache back.
    ggml_set_output(r.cache1_next);
    r.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return EmbedderChunk{};
    }
    ggml_build_forward_expand(r.graph, r.out);
    ggml_build_forward_expand(r.graph, r.cache1_next);
    return r;
}

EncoderChunk build_encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& ring,
                                 int32_t n_new, int32_t write_slot, int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunk r;
    const int32_t k = hp.downsample;
    // The chunk must fill whole tokens, and both the written and the read slots must lie inside
    // the ring, since the views below are built from these numbers.
    if (n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || k <= 0 || n_new % k != 0 ||
        read_start + read_len > ring.n_ctx || write_slot + n_new > ring.n_ctx || ring.k == nullptr) {
        log(TALEVERK_LOG_ERROR,
            "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)", n_new,
            write_slot, read_start, read_len, ring.n_ctx);
        return r;
    }
    const int64_t d = hp.enc_d_model, H = hp.enc_n_heads, hd = hp.enc_head_dim, G = H * hd;
    r.embed = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_new), "enc.chunk.embed_in");
    r.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
    for (ggml_tensor* t : {r.embed, r.positions, r.mask}) ggml_set_input(t);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return EncoderChunk{};
    }
    const size_t es = ggml_element_size(ring.k);
    ggml_tensor* x = r.embed;
    const float scale = 1.0f / std::sqrt(float(hd));
    for (size_t i = 0; i < w.enc.size(); ++i) {
        const EncoderLayer& l = w.enc[i];
        ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), l.norm_attn);
        auto heads = [&](ggml_tensor* wt, ggml_tensor* b, bool rotate) {
            ggml_tensor* p = ggml_reshape_3d(ctx, linear(ctx, a, wt, b), hd, H, n_new);
            // Queries and keys are rotated by position; values are not.
            return rotate ? rope(ctx, p, r.positions, int(hd), hp.enc_max_positions, hp.enc_rope_theta) : p;
        };
        ggml_tensor* q = heads(l.q_w, l.q_b, true);
        // Byte offset of layer i. Each layer owns n_ctx consecutive rows of G elements, the same
        // layout that shift_encoder_ring relies on.
        const size_t layer_at = (i * size_t(ring.n_ctx)) * size_t(G) * es;
        ggml_tensor* kv[2] = {ring.k, ring.v};
        ggml_tensor* fresh_rows[2] = {heads(l.k_w, nullptr, true), heads(l.v_w, l.v_b, false)};
        ggml_tensor* read[2];
        for (int j = 0; j < 2; ++j) {
            ggml_tensor* dst = ggml_view_1d(ctx, kv[j], G * n_new, layer_at + size_t(write_slot) * G * es);
            // The copy is added to the graph before the attention that reads the ring. The read
            // view has no dependency on the copy, so this order is what makes the new rows visible
            // to their own chunk.
            ggml_build_forward_expand(r.graph, ggml_cpy(ctx, ggml_cont(ctx, fresh_rows[j]), dst));
            read[j] = ggml_view_4d(ctx, kv[j], hd, H, read_len, 1, hd * es, G * es, G * es * read_len,
                                   layer_at + size_t(read_start) * G * es);
        }
        ggml_tensor* att = attend_heads(ctx, ggml_reshape_4d(ctx, q, hd, H, n_new, 1), read[0], read[1], r.mask, scale,
                                        flash);
        x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, att, G, n_new), l.out_w, l.out_b));
        ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), l.norm_ffn);
        ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, f)), ggml_mul_mat(ctx, l.up, f));
        x = ggml_add(ctx, x, linear(ctx, g, l.down, l.down_b));
    }
    r.enc_out = name_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), w.final_norm), "enc.chunk.enc_out");
    // Joins k consecutive frames into one column of d * k values, which the projection turns into
    // one audio token. With k 4, 512 frames give 128 tokens.
    ggml_tensor* cols = ggml_reshape_2d(ctx, r.enc_out, d * k, n_new / k);
    r.proj_out = name_tensor(ggml_mul_mat(ctx, w.proj2, gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, cols))),
                             "enc.chunk.proj_out");
    ggml_set_output(r.proj_out);
    ggml_build_forward_expand(r.graph, r.proj_out);
    r.n_new = n_new;
    r.read_len = read_len;
    r.n_tokens = n_new / k;
    return r;
}

// Moves the newest keep rows of every layer to the front of the ring. It leaves write_slot and
// ring_offset alone; encode_step must update both right after the call.
void shift_encoder_ring(Session& s, const Model& m, int32_t keep, int32_t write_slot) {
    causal_lm::KvCache& ring = s.live.ring;
    if (keep <= 0 || write_slot < keep || ring.k == nullptr) return;
    const size_t G = size_t(m.hparams.enc_n_heads) * m.hparams.enc_head_dim, es = ggml_element_size(ring.k);
    // Rows pass through host memory because source and destination can overlap. With write_slot
    // 1000 and keep 750, slots 250 to 999 move to 0 to 749.
    std::vector<uint8_t> host(size_t(keep) * G * es);
    for (int32_t l = 0; l < m.hparams.enc_n_layers; ++l)
        for (ggml_tensor* t : {ring.k, ring.v}) {
            const size_t layer_at = size_t(l) * size_t(ring.n_ctx) * G * es;
            ggml_backend_tensor_get(t, host.data(), layer_at + size_t(write_slot - keep) * G * es, host.size());
            ggml_backend_tensor_set(t, host.data(), layer_at, host.size());
        }
}

}  // namespace tvk::voxtral_realtime
