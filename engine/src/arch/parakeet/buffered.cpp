// Buffered streaming: windows of left context, chunk and right context run
// through the offline encoder with a mask that keeps every frame inside its
// chunk's reach, and only the chunk's frames are decoded. The bookkeeping is
// in absolute samples, so the audio before the oldest left context any later
// window needs can be dropped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "run.h"
#include "graph_threads.h"

namespace tvk::parakeet {
namespace {

// Transcribes a stream through the offline encoder, one overlapping window at a time.
// resolve_buffered_config settles the left, chunk and right sizes in encoder frames;
// buffered_window works out its span from the previous window's, cuts the audio, computes
// features, has encode_window fill enc_out, and decodes just the frames that are due. The spans,
// the decoder's state and the tokens live in the session and carry over, so windows must run in
// order. Old samples are trimmed last, once the new position is known.
int32_t frame_ms(const ParakeetHparams& hp) {
    // For example, 8 * 160 * 1000 / 16000 gives 80 ms. The result is at least 1, so it can serve
    // as a divisor.
    return std::max(1, hp.subsampling_factor * hp.hop_length * 1000 / std::max(hp.sample_rate, 1));
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) { return std::find(menu.begin(), menu.end(), v) != menu.end(); }

std::string menu_text(const std::vector<int32_t>& menu) {
    std::string s;
    for (int32_t v : menu) s += std::to_string(v) + ",";
    return s;
}

// Audio of absolute samples [from, from + n): zeros outside what was fed.
std::vector<float> window_audio(const ParakeetSession& s, int64_t from, int64_t n) {
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t a = from + i, k = a - s.dropped_samples;
        // s.audio[0] is absolute sample dropped_samples: with 16000 dropped, sample 20000 is read
        // from index 4000. Samples before the stream's start or past its end stay zero, which pads
        // the window.
        if (a >= 0 && a < s.total_samples && k >= 0 && k < static_cast<int64_t>(s.audio.size()))
            out[static_cast<size_t>(i)] = s.audio[static_cast<size_t>(k)];
    }
    return out;
}

// Drops the samples no later window reads: everything before the chunk
// position less the carried right context, a chunk and the left context.
void trim_audio(ParakeetSession& s) {
    if (!s.trim_buffered_audio) return;
    // The extra chunk is for a short last window, which reaches further back. With left, chunk and
    // right of 10, 2 and 2 seconds, 2 carried and only 1 new, buffered_window can take 14 - 1 - 2
    // = 11 seconds to the left.
    const int64_t keep_from = s.chunk_pos - s.carry - s.chunk_samples - s.left_samples;
    const int64_t drop = std::min<int64_t>(keep_from - s.dropped_samples, static_cast<int64_t>(s.audio.size()));
    if (drop <= 0) return;
    s.audio.erase(s.audio.begin(), s.audio.begin() + drop);
    // Has to move with the erase, since window_audio uses it to turn absolute samples into
    // indexes.
    s.dropped_samples += drop;
}

}  // namespace

taleverk_status resolve_buffered_config(const ParakeetModel& m, const taleverk_stream_params* stream,
                                        BufferedWindow& out) {
    const ParakeetHparams& hp = m.hparams;
    // The default is the largest entry of each menu. An empty menu gives 0, which the menu check
    // below then refuses.
    const auto largest = [](const std::vector<int32_t>& v) {
        return std::max<int32_t>(0, v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
    };
    int32_t L = largest(hp.att_chunk_left_choices), C = largest(hp.att_chunk_chunk_choices),
            R = largest(hp.att_chunk_right_choices);
    const auto* ext = static_cast<const taleverk_ext*>(stream != nullptr ? stream->extension : nullptr);
    // This check has to pass before the cast to the concrete struct.
    if (taleverk_status st = taleverk_ext_check(ext, TALEVERK_EXT_KIND_PKBS, 32)) return st;
    if (ext != nullptr) {
        const auto* e = reinterpret_cast<const taleverk_parakeet_buffered_stream_ext*>(ext);
        const int32_t fm = frame_ms(hp);
        bool ok = true;
        const auto pick = [&](int32_t ms, int32_t& frames) {
            // -1 keeps the default. With 80 ms frames, 400 becomes 5 frames, while 500 leaves a
            // remainder of 20 and is refused.
            if (ms == -1) return;
            if (ms < -1 || ms % fm != 0) {
                ok = false;
                return;
            }
            frames = ms / fm;
        };
        pick(e->left_ms, L);
        pick(e->chunk_ms, C);
        pick(e->right_ms, R);
        if (!ok) {
            log(TALEVERK_LOG_ERROR,
                "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select the "
                "model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder frame.",
                e->left_ms, e->chunk_ms, e->right_ms, fm);
            return TALEVERK_STATUS_INVALID_ARGUMENT;
        }
    }
    if (!in_menu(hp.att_chunk_left_choices, L) || !in_menu(hp.att_chunk_chunk_choices, C) ||
        !in_menu(hp.att_chunk_right_choices, R)) {
        const std::string allowed = "L=" + menu_text(hp.att_chunk_left_choices) +
                                    " C=" + menu_text(hp.att_chunk_chunk_choices) +
                                    " R=" + menu_text(hp.att_chunk_right_choices);
        log(TALEVERK_LOG_ERROR, "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
            L, C, R, allowed.c_str());
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // A menu may list 0, but a chunk without frames would not move the stream on.
    if (C < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    out = {L, C, R};
    return TALEVERK_STATUS_OK;
}

taleverk_status encode_window(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& mel, int32_t F,
                              const EncoderWindow& window, int32_t& T) {
    s.drop_chunk_graph();
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(size_t{4} << 20));
    if (!s.compute_ctx) {
        log(TALEVERK_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    const ParakeetHparams& hp = m.hparams;
    const int32_t G = window.valid_frames;
    EncoderGraph g = build_encoder(s.compute_ctx.get(), m.weights, hp, F, session_kv_type(s), m.backend_name.c_str(),
                                   &window, 1, EncoderInputOptions{});
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_graph(s, m, g.graph, "parakeet buffered: ggml_backend_sched_new failed", nullptr))
        return st;
    set_input(g.mel_in, mel);
    T = static_cast<int32_t>(g.output->ne[1]);
    if (g.pos_emb_in != nullptr) {
        const int32_t P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
        fill_position_table(s.pos_table, s.inv_freq, hp.d_model, P, (P - 1) / 2);
        set_input(g.pos_emb_in, s.pos_table);
    }
    if (g.conv_pad_mask_in != nullptr) {
        const int64_t len = g.conv_pad_mask_in->ne[1];
        std::vector<float> pad(static_cast<size_t>(len), 0.0f);
        // Marks valid frames with 1 and padding with 0: with 25 valid frames and a length of 26,
        // only the last entry stays 0.
        std::fill_n(pad.begin(), std::min<int64_t>(G, len), 1.0f);
        set_input(g.conv_pad_mask_in, pad);
    }
    if (g.chunk_mask_in != nullptr)
        set_input(g.chunk_mask_in, fill_chunk_rc_mask(T, window.chunk, window.left, window.right, G));
    if (taleverk_status st = fill_prompt_input(g.prompt_one_hot_in, hp, s.run.language, 1, "parakeet buffered"))
        return st;
    const int64_t t0 = now_us();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    s.encode_us += now_us() - t0;
    if (debug::dump_enabled()) {
        dump_encoder_graph(g, false);
        if (g.conv_pad_mask_in) debug::dump_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
    }
    if (T < 1) {
        log(TALEVERK_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    // Frame f starts at f * d, which buffered_window relies on when it skips the left context.
    s.enc_out.resize(static_cast<size_t>(d) * T);
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (debug::dump_enabled()) {
        const int64_t shape[] = {T, d};
        debug::dump_host_f32("enc.final", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                             "encoder.final");
    }
    return TALEVERK_STATUS_OK;
}

// a is the number of new samples from chunk_pos on, and p the number of samples the window extends
// beyond them; window_audio gives zeros for those not yet fed.
taleverk_status buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t a, bool final, int64_t p) {
    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    if (!m.frontend) {
        log(TALEVERK_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHparams& hp = m.hparams;
    const int64_t spf = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    if (spf < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t Cs = s.chunk_samples, Ls = s.left_samples, Rs = s.right_samples;
    const int64_t t = s.left_span, o = s.decode_span, S = s.carry, pos = s.chunk_pos;
    const int64_t v = a + S;
    const int64_t w = std::max<int64_t>(0, a + o + t + S - Cs - Ls - Rs);
    // w is how much earlier audio must go to keep the window, p aside, within left + chunk +
    // right. With 10, 2 and 2 seconds, the second window has 2 new, 2 carried and 2 decoded
    // before, so w = 0 and the left span is 2. The span grows to 10, after which w is 2 each time.
    const int64_t A = o + t - w;
    // Samples after the chunk are the right context, carried over to be decoded later; the final
    // window decodes everything and carries nothing.
    s.carry = final ? 0 : v - Cs;
    s.left_span = A;
    s.decode_span = p + (final ? v : Cs);
    const int64_t W = S + a + p + A;
    // Works out as pos - S - A, the start of the left context.
    const int64_t start = p + a + pos - W;

    char stage[64];
    std::snprintf(stage, sizeof stage, "stream.chunk.%d.", s.window_counter);
    debug::push_stage(stage);
    struct Pop {
        // Runs on each return path below, so the debug stage does not stay pushed after an error.
        ~Pop() { debug::pop_stage(); }
    } pop;
    const std::vector<float> audio = window_audio(s, start, W);
    if (debug::dump_enabled()) {
        const int64_t shape[] = {W};
        debug::dump_host_f32("audio_in", audio.data(), W, shape, 1, "buffered_streaming.audio_in");
    }
    const int64_t t0 = now_us();
    std::vector<float> mel;
    int32_t n_mels = 0, F = 0;
    if (int st = m.frontend->compute(audio.data(), audio.size(), mel, n_mels, F, s.n_threads)) {
        log(TALEVERK_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", taleverk_status_string(st));
        return st;
    }
    s.mel_us += now_us() - t0;
    const EncoderWindow window{s.win_left, s.win_chunk, s.win_right, static_cast<int32_t>(W / spf)};
    int32_t T = 0;
    if (taleverk_status st = encode_window(s, m, mel, F, window, T)) return st;
    const int32_t d = hp.d_model;
    // The left context's frames were decoded by earlier windows. With 1280 samples per frame at 16
    // kHz and spans of 10, 2 and 2 seconds, 125 frames are skipped, 25 decoded and the last 25
    // left for later.
    const int64_t skip = A / spf;
    if (skip < T) {
        const int64_t take = final ? T - skip : std::min<int64_t>(T - skip, s.decode_span / spf);
        if (take > 0) {
            const float* from = s.enc_out.data() + skip * d;
            if (debug::dump_enabled()) {
                const int64_t shape[] = {take, d};
                debug::dump_host_f32("enc_out", from, take * d, shape, 2, "buffered_streaming.enc_out");
            }
            const int64_t t0 = now_us();
            // lstm, last_token and frame_offset continue from the previous window, so the tokens
            // run on as one sequence; the offset grows only by frames that were decoded.
            const taleverk_status st =
                decode_rnnt_stream(m.decoder, from, static_cast<int32_t>(take), d, s.lstm, s.last_token,
                                   static_cast<int32_t>(s.frame_offset), s.n_threads, s.stream_tokens);
            if (st != TALEVERK_STATUS_OK) return st;
            s.decode_us += now_us() - t0;
            s.frame_offset += take;
        }
    }
    // Moved only now, because start was computed from the old position and trim_audio needs the
    // new one.
    s.chunk_pos += a;
    s.window_counter += 1;
    s.first_window_done = true;
    trim_audio(s);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
