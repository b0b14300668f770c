// The Silero session: framing with the carried context, the stream reset,
// and on a device other than the CPU the spectrum and encoder of a batch of
// windows as one cached graph (on the CPU each window runs on the host).
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "silero_vad.h"
#include "graph_threads.h"

namespace tvk::silero_vad {
namespace {

// Caps the memory for frames and gates whatever the input length, and sets how often run_windows
// looks at the abort callback.
constexpr int32_t kMaxChunk = 256;
// Shorter chunks are filled up with zero windows to this size, so 1 to 4 windows share one cached
// graph.
constexpr int32_t kMinBatch = 4;
// Limits the context, the graph and the scheduler alike. build_graph creates 22 operations and one
// input with four encoder layers, so added operations have to be counted against this.
constexpr int kGraphNodes = 64;

const Model& model_of(const Session& s) { return static_cast<const Model&>(*s.model); }

int64_t micros_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return t;
}

// Builds the graph for a fixed batch size, from windowed frames to the LSTM's gate inputs. It is
// assembled in a local and moved into s.cached at the end, so a failed build leaves the cached one
// as it was.
taleverk_status build_graph(Session& s, int32_t batch) {
    const Model& m = model_of(s);
    const Hparams& hp = m.hp;
    Session::Graph g;
    const size_t size = ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false);
    g.ctx.reset(graph_context(size));
    if (!g.ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_context* ctx = g.ctx.get();
    const int64_t nfp = hp.n_freq_padded, frames = int64_t{hp.n_stft_frames} * batch;
    g.input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, frames), "fe.windows");
    ggml_set_input(g.input);
    ggml_tensor* spectrum = ggml_mul_mat(ctx, m.basis_padded, g.input);  // [2*nfp, frames]
    ggml_tensor* re = ggml_view_2d(ctx, spectrum, nfp, frames, spectrum->nb[1], 0);
    // The offset is in bytes and skips the real half of each column: 136 padded bins make 544
    // bytes.
    ggml_tensor* im = ggml_view_2d(ctx, spectrum, nfp, frames, spectrum->nb[1], static_cast<size_t>(nfp) * sizeof(float));
    g.magnitude = named(ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im))), "fe.stft_mag");
    // Joins the frames of one window into a single column, the layout layer_matrix expects. This
    // depends on frame_windows storing a window's frames next to each other.
    ggml_tensor* x = ggml_reshape_2d(ctx, g.magnitude, nfp * hp.n_stft_frames, batch);
    for (size_t l = 0; l < kLayers; ++l) {
        // The whole convolution is one matrix product per layer. The bias has a single column and
        // is broadcast over the batch.
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.enc_matrix[l], x), m.enc_bias[l]));
        ggml_format_name(x, "enc.%d.out", static_cast<int>(l));
        g.enc_out[l] = x;
    }
    // Just the input half of the gate sums and the bias. The recurrent half depends on the
    // previous window's hidden state, so it cannot be computed for a batch at once.
    g.gates = named(ggml_add(ctx, ggml_mul_mat(ctx, m.lstm_w_ih, x), m.lstm_bias), "dec.gates_in");
    // Keeps the allocator from giving this memory to another node, as the result is read after the
    // run.
    ggml_set_output(g.gates);
    if (s.dump.enabled) {
        debug::mark_dump_output(g.magnitude);
        for (ggml_tensor* t : g.enc_out) debug::mark_dump_output(t);
    }
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(g.graph, g.gates);
    g.batch = batch;
    s.cached = std::move(g);
    return TALEVERK_STATUS_OK;
}

// Appends the chunk's magnitudes (real bins only) and encoder outputs.
void accumulate_encoder(Session& s, int32_t n_windows) {
    const Hparams& hp = model_of(s).hp;
    const size_t nfp = static_cast<size_t>(hp.n_freq_padded), nf = static_cast<size_t>(hp.n_freq);
    std::vector<float> mag(nfp * static_cast<size_t>(hp.n_stft_frames) * static_cast<size_t>(n_windows));
    ggml_backend_tensor_get(s.cached.magnitude, mag.data(), 0, mag.size() * sizeof(float));
    // Each frame has n_freq_padded values of which the first n_freq are kept, for example 129 of
    // 136. Reading n_windows instead of the batch size leaves out the filler windows.
    for (size_t f = 0; f < mag.size() / nfp; ++f)
        s.dump.magnitude.insert(s.dump.magnitude.end(), mag.begin() + f * nfp, mag.begin() + f * nfp + nf);
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t width = static_cast<size_t>(s.cached.enc_out[l]->ne[0]);
        std::vector<float> v(width * static_cast<size_t>(n_windows));
        ggml_backend_tensor_get(s.cached.enc_out[l], v.data(), 0, v.size() * sizeof(float));
        s.dump.enc[l].insert(s.dump.enc[l].end(), v.begin(), v.end());
    }
}

void write_dumps(Session& s) {
    const Hparams& hp = model_of(s).hp;
    const int64_t n = s.dump.windows;
    // Dump shapes list the slowest dimension first, the reverse of ggml's ne.
    const int64_t mag_shape[] = {n, hp.n_stft_frames, hp.n_freq};
    debug::dump_host_f32("fe.stft_mag", s.dump.magnitude.data(), static_cast<int64_t>(s.dump.magnitude.size()),
                         mag_shape, 3, "encoder");
    for (size_t l = 0; l < kLayers; ++l) {
        const int64_t shape[] = {n, hp.encoder_steps[l], hp.encoder_channels[l + 1]};
        char name[16];
        std::snprintf(name, sizeof name, "enc.%d.out", static_cast<int>(l));
        debug::dump_host_f32(name, s.dump.enc[l].data(), static_cast<int64_t>(s.dump.enc[l].size()), shape, 3, "encoder");
    }
    const int64_t state_shape[] = {n, hp.lstm_hidden};
    debug::dump_host_f32("dec.lstm_h", s.dump.h.data(), static_cast<int64_t>(s.dump.h.size()), state_shape, 2, "decoder");
    debug::dump_host_f32("dec.lstm_c", s.dump.c.data(), static_cast<int64_t>(s.dump.c.size()), state_shape, 2, "decoder");
    debug::dump_host_f32("vad.probs", s.dump.probs.data(), n, &n, 1, "decoder");
}

}  // namespace

Session::~Session() {
    // The scheduler references the graph's context: free it first.
    sched.reset();
    cached = Graph{};
}

// Clears the pointers but keeps the context that owns the tensors. The null graph makes
// run_encoder_graph build a new one at its next call. The LSTM state and the audio context are not
// touched here; reset_stream does that.
void Session::reset_streaming_state() {
    cached.graph = nullptr;
    cached.input = cached.magnitude = cached.gates = nullptr;
    cached.enc_out = {};
    cached.batch = 0;
}

// The new samples per window. The context carried over from the previous window is not part of it.
int32_t frame_size(const taleverk_model* model) { return static_cast<const Model*>(model)->hp.frame_samples; }

taleverk_vad_session* new_session(taleverk_model* model, const taleverk_vad_session_params*) {
    return new Session(model);
}

// Starts a new stream: zero LSTM state and zero context. It also sizes scratch and context, which
// frame_windows uses without checking, so it has to precede the first windows.
void reset_stream(taleverk_vad_session* base) {
    auto& s = static_cast<Session&>(*base);
    const Hparams& hp = model_of(s).hp;
    // The previous stream's dumps are written before the accumulators are cleared; the enabled
    // flag is carried over.
    if (s.dump.enabled && s.dump.windows > 0) write_dumps(s);
    const bool dumping = s.dump.enabled;
    s.dump = Session::DumpAccumulators{};
    s.dump.enabled = dumping;
    const size_t h = static_cast<size_t>(hp.lstm_hidden);
    s.h.assign(h, 0.0f);
    s.c.assign(h, 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.scratch.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gate_scratch.assign(4 * h, 0.0f);
}

// Turns each window into n_stft_frames overlapping frames in s.frames, which the caller must have
// sized for them. The windows must come in stream order, because each one leaves its tail in
// s.context for the next.
void frame_windows(Session& s, const float* samples, int32_t n_windows) {
    const Hparams& hp = model_of(s).hp;
    const size_t w = static_cast<size_t>(hp.span_samples), p = static_cast<size_t>(hp.context_samples);
    const size_t fs = static_cast<size_t>(hp.frame_samples), nfft = static_cast<size_t>(hp.n_fft);
    float* scratch = s.scratch.data();
    for (int32_t b = 0; b < n_windows; ++b) {
        std::copy(s.context.begin(), s.context.end(), scratch);
        std::copy_n(samples + static_cast<size_t>(b) * fs, fs, scratch + p);
        // Mirrors around the last sample without repeating it: for a span of 576, index 576 takes
        // 574 and 577 takes 573.
        for (size_t m = 0; m < static_cast<size_t>(hp.reflect_pad); ++m) scratch[w + m] = scratch[w - 2 - m];
        for (int32_t j = 0; j < hp.n_stft_frames; ++j)
            std::copy_n(scratch + static_cast<size_t>(j) * static_cast<size_t>(hp.hop_length), nfft,
                        s.frames.data() + (static_cast<size_t>(b) * static_cast<size_t>(hp.n_stft_frames) +
                                           static_cast<size_t>(j)) * nfft);
        // Saves the last context_samples of the span, without the mirrored part. As the context is
        // no longer than a frame, these are new samples: with 512 and 64 they are samples 448 to
        // 511 of the frame.
        std::copy(scratch + w - p, scratch + w, s.context.begin());
    }
}

taleverk_status run_encoder_graph(Session& s, int32_t batch, int32_t n_windows) {
    const Model& m = model_of(s);
    // The tensor shapes contain the batch size, so another size needs another graph. For 1000
    // windows the chunks are 256, 256, 256 and 232, and the last one causes a rebuild.
    if (s.cached.graph == nullptr || s.cached.batch != batch) {
        s.cached = Session::Graph{};
        if (taleverk_status st = build_graph(s, batch)) return st;
    }
    if (!s.sched) {
        if (taleverk_status st = reserve_scheduler(s, m.selection.backends, kGraphNodes, "silero_vad: scheduler allocation failed"))
            return st;
    }
    // Drops the previous run's allocation, which the scheduler requires before it allocates a
    // graph again.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), s.cached.graph)) {
        log(TALEVERK_LOG_ERROR, "%s: graph allocation failed (%d frames)", kArch, batch);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // The input has memory only once the graph is allocated, so the upload comes after it.
    // s.frames holds the full batch, filler included.
    ggml_backend_tensor_set(s.cached.input, s.frames.data(), 0, s.frames.size() * sizeof(float));
    // Batches below 16 windows run on one thread.
    const ggml_status st = compute_graph(s.sched.get(), s.cached.graph, batch < 16 ? 1 : s.n_threads);
    if (st != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "%s: graph compute failed (%d)", kArch, static_cast<int>(st));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    const size_t g_n = 4 * static_cast<size_t>(m.hp.lstm_hidden);
    // Gate rows of the filler windows are not read back.
    ggml_backend_tensor_get(s.cached.gates, s.gates.data(), 0, g_n * static_cast<size_t>(n_windows) * sizeof(float));
    if (s.dump.enabled) accumulate_encoder(s, n_windows);
    return TALEVERK_STATUS_OK;
}

// Works through the windows in chunks and writes one probability for each. With host weights the
// whole chunk runs on the host; otherwise the graph does the spectrum and encoder, and run_decoder
// follows. State carries over between chunks and calls until reset_stream.
taleverk_status run_windows(taleverk_vad_session* base, const float* samples, int32_t n_windows, float* probs) {
    auto& s = static_cast<Session&>(*base);
    const Hparams& hp = model_of(s).hp;
    s.dump.enabled = debug::init_dump_dir();
    if (s.n_threads < 1) s.n_threads = default_threads();
    for (int32_t first = 0; first < n_windows; first += kMaxChunk) {
        // Checked between chunks, so on an abort the probabilities of finished chunks are already
        // written and the stream state has moved past them.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = 1;
            return TALEVERK_STATUS_ABORTED;
        }
        const int32_t n = std::min(kMaxChunk, n_windows - first);
        const auto t0 = std::chrono::steady_clock::now();
        if (model_of(s).host) {
            s.frames.resize(static_cast<size_t>(n) * static_cast<size_t>(hp.n_stft_frames) * static_cast<size_t>(hp.n_fft));
            frame_windows(s, samples + static_cast<size_t>(first) * static_cast<size_t>(hp.frame_samples), n);
            run_host_windows(s, n, probs + first);
            s.encode_us += micros_since(t0);
            if (s.dump.enabled) s.dump.windows += n;
            continue;
        }
        // A chunk of 1 window runs as a batch of 4; n, not batch, is used when results are read.
        const int32_t batch = std::max(n, kMinBatch);
        // assign() rather than resize(), so the filler windows are zero and not left from an
        // earlier chunk.
        s.frames.assign(static_cast<size_t>(batch) * static_cast<size_t>(hp.n_stft_frames) * static_cast<size_t>(hp.n_fft),
                        0.0f);
        s.gates.assign(static_cast<size_t>(batch) * 4 * static_cast<size_t>(hp.lstm_hidden), 0.0f);
        frame_windows(s, samples + static_cast<size_t>(first) * static_cast<size_t>(hp.frame_samples), n);
        if (taleverk_status st = run_encoder_graph(s, batch, n)) return st;
        const auto t1 = std::chrono::steady_clock::now();
        run_decoder(s, n, probs + first);
        // Encode time includes the framing and the graph build. On the host path above, the
        // decoder's time is counted there as well.
        s.encode_us += std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
        s.decode_us += micros_since(t1);
        if (s.dump.enabled) s.dump.windows += n;
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::silero_vad
