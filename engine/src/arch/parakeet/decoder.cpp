// Transducer decoding on the CPU: the predictor (an LSTM stack over the last
// token) and the joint network as small ggml graphs rebuilt per decode call
// and recomputed per step, and the greedy TDT, RNN-T and streaming loops.
#include "decoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "backend.h"
#include "debug.h"
#include "graph_memory.h"
#include "graph_threads.h"
#include "log.h"
#include "weights.h"
#include "parakeet.h"

namespace tvk::parakeet {
namespace {

// Steady clock, so just the difference of two readings has a meaning.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ggml_backend_t new_cpu_backend() { return cpu_backend_new(); }

// A second extent of 1 gives a 1-d tensor. ggml stores its ne[1] as 1, so a single-frame input
// still multiplies like a one-row matrix.
ggml_tensor* f32_tensor(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1) {
    return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// These helpers count in floats and pass bytes to the backend. The tensor must already have its
// buffer and hold at least that many floats.
void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }
void set(ggml_tensor* t, const float* v, size_t n) { ggml_backend_tensor_set(t, v, 0, n * sizeof(float)); }
void get(const ggml_tensor* t, float* v, size_t n) { ggml_backend_tensor_get(t, v, 0, n * sizeof(float)); }

// A small graph's compute that failed: an allocation the CPU backend could
// not make is the memory's, anything else the backend's.
taleverk_status compute_failure(ggml_status st) {
    return st == GGML_STATUS_ALLOC_FAILED ? TALEVERK_STATUS_OUT_OF_MEMORY : TALEVERK_STATUS_BACKEND_ERROR;
}

// Releases what a weight build made and reports its failure.
taleverk_status build_failed(CpuTensors& cpu, const char* what) {
    // The buffer and the context go before the backend that the buffer was allocated from.
    cpu.buffer.reset();
    cpu.ctx.reset();
    cpu.backend.reset();
    log(TALEVERK_LOG_ERROR, "parakeet decoder: %s ggml weight build failed", what);
    return TALEVERK_STATUS_BACKEND_ERROR;
}

// Reads the predictor's weights to host floats, checks their sizes, then uploads the LSTM weights
// to tensors on a CPU backend owned by p. The embedding table stays a host vector, since
// PredictorRuntime::step copies single rows out of it. p.ready is set last and marks a complete
// build.
taleverk_status prepare_predictor(const ParakeetModel& m, PredictorWeights& p) {
    const ParakeetHparams& hp = m.hparams;
    p.H = hp.pred_hidden;
    p.V = hp.pred_vocab;
    const size_t H = static_cast<size_t>(p.H);
    if (!read_tensor_to_f32(m.weights.pred_embed, p.embed)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // One row of H floats per token. step finds a row at token * H, so a shorter table would be
    // read past its end.
    if (p.embed.size() != static_cast<size_t>(p.V) * H) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
            p.embed.size(), static_cast<size_t>(p.V) * H);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    p.layers.assign(m.weights.pred_lstm.size(), LstmLayerWeights{});
    for (size_t i = 0; i < p.layers.size(); ++i) {
        const LstmLayerTensors& t = m.weights.pred_lstm[i];
        LstmLayerWeights& l = p.layers[i];
        if (!read_tensor_to_f32(t.wx, l.wx) || !read_tensor_to_f32(t.wh, l.wh) || !read_tensor_to_f32(t.bias, l.bias))
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        // The four gates are stacked in one matrix of 4H rows and H columns. Wx is square per gate
        // as well, because the embedding and each layer's output are both H wide.
        if (l.wx.size() != 4 * H * H || l.wh.size() != 4 * H * H) {
            log(TALEVERK_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(i));
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
        if (l.bias.size() != 4 * H) {
            log(TALEVERK_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The common exit once p.cpu may be partly built: it releases what exists and returns a
    // backend error.
    const auto failed = [&p] { return build_failed(p.cpu, "predictor"); };
    if (p.H < 1 || p.layers.empty()) return failed();
    p.cpu.backend.reset(new_cpu_backend());
    if (!p.cpu.backend) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return failed();
    }
    // Three tensors per layer and one spare; the weight data itself lives in the buffer allocated
    // below.
    p.cpu.ctx.reset(graph_context(ggml_tensor_overhead() * (3 * p.layers.size() + 1) + 256));
    if (!p.cpu.ctx) return failed();
    for (LstmLayerWeights& l : p.layers) {
        // ggml_mul_mat matches ne[0] with the input's length, so H comes first and the product has
        // 4H elements.
        l.t_wx = f32_tensor(p.cpu.ctx.get(), p.H, 4 * p.H);
        l.t_wh = f32_tensor(p.cpu.ctx.get(), p.H, 4 * p.H);
        l.t_bias = f32_tensor(p.cpu.ctx.get(), 4 * p.H);
        if (!l.t_wx || !l.t_wh || !l.t_bias) return failed();
    }
    // Gives all tensors of the context their memory in one go, so each has to be created before
    // this line and filled after it.
    p.cpu.buffer.reset(ggml_backend_alloc_ctx_tensors(p.cpu.ctx.get(), p.cpu.backend.get()));
    if (!p.cpu.buffer) return failed();
    for (LstmLayerWeights& l : p.layers) {
        set(l.t_wx, l.wx);
        set(l.t_wh, l.wh);
        set(l.t_bias, l.bias);
        // The tensors hold the weights from here on; the host vectors are emptied and must not be
        // read again.
        l.wx = {};
        l.wh = {};
        l.bias = {};
    }
    p.ready = true;
    return TALEVERK_STATUS_OK;
}

// Uploads the joint network's weights to a CPU backend of its own. It expects the sizes in j and
// the five host vectors from prepare_joint, and reads the large output matrix itself.
taleverk_status build_joint_weights(const ParakeetModel& m, JointWeights& j) {
    const auto failed = [&j] { return build_failed(j.cpu, "joint"); };
    j.cpu.backend.reset(new_cpu_backend());
    if (!j.cpu.backend) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return failed();
    }
    j.cpu.ctx.reset(graph_context(ggml_tensor_overhead() * 8 + 256));
    if (!j.cpu.ctx) return failed();
    ggml_context* c = j.cpu.ctx.get();
    // Encoder and predictor are both projected to J, where they are added, and the output matrix
    // maps J to the N scores.
    j.t_enc_w = f32_tensor(c, j.d, j.J);
    j.t_enc_b = f32_tensor(c, j.J);
    j.t_pred_w = f32_tensor(c, j.H, j.J);
    j.t_pred_b = f32_tensor(c, j.J);
    j.t_out_w = f32_tensor(c, j.J, j.N);
    j.t_out_b = f32_tensor(c, j.N);
    j.cpu.buffer.reset(ggml_backend_alloc_ctx_tensors(c, j.cpu.backend.get()));
    if (!j.cpu.buffer) return failed();
    // The output matrix goes through a local vector, so its host copy ends with this call.
    std::vector<float> out_w;
    if (!read_tensor_to_f32(m.weights.joint_out.w, out_w) || out_w.size() != static_cast<size_t>(j.J) * j.N)
        return failed();
    set(j.t_out_w, out_w);
    set(j.t_enc_w, j.enc_w);
    set(j.t_enc_b, j.enc_b);
    set(j.t_pred_w, j.pred_w);
    set(j.t_pred_b, j.pred_b);
    set(j.t_out_b, j.out_b);
    // As in the predictor, the host vectors are spent once uploaded.
    j.enc_w = {};
    j.enc_b = {};
    j.pred_w = {};
    j.pred_b = {};
    j.out_b = {};
    j.ready = true;
    return TALEVERK_STATUS_OK;
}

// Fills the sizes and reads the weights on the host, then checks the output matrix against J and N
// before build_joint_weights allocates anything for it.
taleverk_status prepare_joint(const ParakeetModel& m, JointWeights& j) {
    const ParakeetHparams& hp = m.hparams;
    j.d = hp.d_model;
    j.H = hp.pred_hidden;
    j.J = hp.joint_hidden;
    // The first pred_vocab scores are tokens including blank; the extra outputs follow them, and
    // decode_tdt reads its duration scores there.
    j.N = hp.pred_vocab + hp.joint_num_extra_outputs;
    j.activation = hp.joint_activation;
    const ParakeetWeights& w = m.weights;
    if (!read_tensor_to_f32(w.joint_enc.w, j.enc_w) || !read_tensor_to_f32(w.joint_enc.b, j.enc_b) ||
        !read_tensor_to_f32(w.joint_pred.w, j.pred_w) || !read_tensor_to_f32(w.joint_pred.b, j.pred_b) ||
        !read_tensor_to_f32(w.joint_out.b, j.out_b))
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Checked for null before its extents are read below.
    const ggml_tensor* out_w = w.joint_out.w;
    if (out_w == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // ggml puts the inner extent first, so J inputs by N outputs appears as [J, N].
    if (out_w->ne[0] != j.J || out_w->ne[1] != j.N) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
            static_cast<int>(out_w->ne[0]), static_cast<int>(out_w->ne[1]), j.J, j.N);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    return build_joint_weights(m, j);
}

// Reads the CTC head as host vectors, because decode_ctc multiplies on the host and needs no ggml
// graph.
taleverk_status prepare_ctc(const ParakeetModel& m, DecoderWeights& out) {
    CtcWeights& c = out.ctc;
    c.n_classes = m.hparams.ctc_n_classes;
    // Blank is the last class: with 1025 classes it is 1024.
    c.blank = c.n_classes - 1;
    c.d = m.hparams.d_model;
    if (!read_tensor_to_f32(m.weights.ctc.w, c.weight) || !read_tensor_to_f32(m.weights.ctc.b, c.bias))
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // decode_ctc indexes the weight as n_classes rows of d floats and the bias by class, so both
    // sizes have to match exactly.
    const size_t want = static_cast<size_t>(c.n_classes) * static_cast<size_t>(c.d);
    if (c.weight.size() != want) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", c.weight.size(), want);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    if (c.bias.size() != static_cast<size_t>(c.n_classes)) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", c.bias.size(), c.n_classes);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // The transducer settings are reset, so a CTC decoder does not keep values from an earlier use
    // of out.
    out.tdt_durations.clear();
    out.max_symbols = 0;
    out.blank_id = c.n_classes - 1;
    return TALEVERK_STATUS_OK;
}

// ---- per-call runtimes

struct Threads {
    // Borrowed from the owner of this object, which must keep the backend alive until the
    // destructor has run. The pool is owned here.
    ggml_backend_t backend = nullptr;
    ggml_threadpool_t pool = nullptr;

    // Looks the thread functions up by name at run time. A backend without the thread setter keeps
    // its own count, and one without the pool functions runs without a pool. Call it once per
    // object, after backend is set, since the destructor frees the one pool held here.
    void apply(int32_t n) {
        using SetThreads = void (*)(ggml_backend_t, int);
        using NewPool = ggml_threadpool_t (*)(ggml_threadpool_params*);
        using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);
        if (auto fn = backend_proc<SetThreads>(backend, "ggml_backend_set_n_threads")) fn(backend, n);
        auto make = backend_proc<NewPool>(backend, "ggml_threadpool_new");
        auto attach = backend_proc<SetPool>(backend, "ggml_backend_cpu_set_threadpool");
        if (make == nullptr || attach == nullptr) return;
        ggml_threadpool_params p = ggml_threadpool_params_default(n);
        p.prio = GGML_SCHED_PRIO_NORMAL;
        p.poll = 50;
        p.strict_cpu = false;
        p.paused = false;
        pool = make(&p);
        // A pool that could not be made is not an error; the thread count set above still applies.
        if (pool != nullptr) attach(backend, pool);
    }
    ~Threads() {
        if (pool == nullptr) return;
        using FreePool = void (*)(ggml_threadpool_t);
        // The free function comes from the backend too, so the backend must still exist at this
        // point.
        if (auto fn = backend_proc<FreePool>(backend, "ggml_threadpool_free")) fn(pool);
    }
};

// Members go in reverse order: the buffer and context, then the pool, then
// the backend that made it.
struct PredictorRuntime {
    BackendPtr backend;
    Threads threads;
    ContextPtr ctx;
    BufferPtr buffer;
    ggml_tensor* x = nullptr;
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
    ggml_cgraph* graph = nullptr;
    int32_t H = 0, layers = 0;
    // Borrowed: the graph uses the weight tensors directly and step reads the embedding table, so
    // the weights must outlive the runtime.
    const PredictorWeights* w = nullptr;
    int32_t n_threads = 1;  // at most; each graph takes what graph_threads gives it
    bool ready = false;

    // Out of memory where the graph's context or tensors cannot be had.
    taleverk_status init(const PredictorWeights& pw, int32_t n) {
        w = &pw;
        n_threads = std::max(1, n);
        // Refuses weights whose build did not finish, because their tensors may be null.
        if (!pw.ready || pw.H == 0 || pw.layers.empty()) return TALEVERK_STATUS_BACKEND_ERROR;
        H = pw.H;
        layers = static_cast<int32_t>(pw.layers.size());
        backend.reset(new_cpu_backend());
        if (!backend) return TALEVERK_STATUS_BACKEND_ERROR;
        // The threads need the backend handle before apply, which looks its functions up through
        // it.
        threads.backend = backend.get();
        threads.apply(n_threads);
        // Upper bound on tensors. A layer makes 19 of them here: two states, two products, two
        // sums, four gate views, four activations and five for the new cell and output. Adding
        // operations to the layer eats into the 40.
        const size_t nodes = static_cast<size_t>(layers) * 40 + 16;
        ctx.reset(graph_context(ggml_tensor_overhead() * nodes + ggml_graph_overhead() + 1024));
        if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_context* c = ctx.get();
        x = f32_tensor(c, H);
        ggml_set_input(x);
        ggml_tensor* in = x;
        // Stacks the layers: each one's output becomes the next one's input, and each has its own
        // pair of state inputs.
        for (int32_t l = 0; l < layers; ++l) {
            const LstmLayerWeights& L = pw.layers[static_cast<size_t>(l)];
            ggml_tensor* hi = f32_tensor(c, H);
            ggml_tensor* ci = f32_tensor(c, H);
            ggml_set_input(hi);
            ggml_set_input(ci);
            // Wx * in + Wh * h + b in a single vector of 4H floats.
            ggml_tensor* z = ggml_add(c, ggml_add(c, ggml_mul_mat(c, L.t_wx, in), ggml_mul_mat(c, L.t_wh, hi)), L.t_bias);
            const size_t es = sizeof(float);
            // Gate k is the slice of H floats starting at k * H; with H = 640, gate(2) begins at
            // float 1280. The order input, forget, candidate, output has to agree with the rows of
            // the stored weights.
            auto gate = [&](int k) { return ggml_view_1d(c, z, H, static_cast<size_t>(k) * H * es); };
            ggml_tensor* i = ggml_sigmoid(c, gate(0));
            ggml_tensor* f = ggml_sigmoid(c, gate(1));
            ggml_tensor* g = ggml_tanh(c, gate(2));
            ggml_tensor* o = ggml_sigmoid(c, gate(3));
            // New cell state: the forget gate scales the old cell and the input gate scales the
            // candidate. The new output is the output gate times the tanh of this cell.
            ggml_tensor* co = ggml_add(c, ggml_mul(c, f, ci), ggml_mul(c, i, g));
            ggml_tensor* ho = ggml_mul(c, o, ggml_tanh(c, co));
            ggml_set_output(co);
            ggml_set_output(ho);
            h_in.push_back(hi);
            c_in.push_back(ci);
            h_out.push_back(ho);
            c_out.push_back(co);
            in = ho;
        }
        // Gives every tensor of the context its own memory, so the graph can be computed again and
        // again without a graph allocator.
        buffer.reset(ggml_backend_alloc_ctx_tensors(c, backend.get()));
        if (!buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
        graph = ggml_new_graph_custom(c, static_cast<size_t>(layers) * 40 + 16, false);
        for (int32_t l = 0; l < layers; ++l) {
            ggml_build_forward_expand(graph, h_out[static_cast<size_t>(l)]);
            ggml_build_forward_expand(graph, c_out[static_cast<size_t>(l)]);
        }
        ready = true;
        return TALEVERK_STATUS_OK;
    }

    // Predictor step from state `from` into `to`; the output is to.h.back().
    taleverk_status step(int32_t token, const LstmState& from, LstmState& to, std::vector<float>& embed_in) {
        // A token outside 0 to V - 1 gives a zero embedding. The decode loops rely on that and
        // pass -1 before the first token.
        embed_in.assign(static_cast<size_t>(H), 0.0f);
        if (token >= 0 && token < w->V)
            std::copy_n(w->embed.begin() + static_cast<std::ptrdiff_t>(token) * H, H, embed_in.begin());
        set(x, embed_in);
        // The graph keeps no state between steps; it is fed from `from` and read back into `to`,
        // so the caller decides whether a step counts.
        for (int32_t l = 0; l < layers; ++l) {
            set(h_in[static_cast<size_t>(l)], from.h[static_cast<size_t>(l)]);
            set(c_in[static_cast<size_t>(l)], from.c[static_cast<size_t>(l)]);
        }
        const ggml_status st = compute_graph(backend.get(), graph, n_threads);
        if (st != GGML_STATUS_SUCCESS) {
            log(TALEVERK_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
            return compute_failure(st);
        }
        // Writes through raw pointers, so `to` must already have a vector of H floats per layer,
        // as init_lstm_state makes them. After a failed compute `to` is untouched.
        for (int32_t l = 0; l < layers; ++l) {
            get(h_out[static_cast<size_t>(l)], to.h[static_cast<size_t>(l)].data(), static_cast<size_t>(H));
            get(c_out[static_cast<size_t>(l)], to.c[static_cast<size_t>(l)].data(), static_cast<size_t>(H));
        }
        return TALEVERK_STATUS_OK;
    }
};

struct JointRuntime {
    ContextPtr ctx;
    BufferPtr buffer;
    ggml_tensor* p = nullptr;
    ggml_tensor* e = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    // Borrowed from the predictor's runtime, together with the threads attached to it.
    ggml_backend_t backend = nullptr;
    int32_t n_threads = 1;
    int32_t N = 0;
    bool ready = false;

    ~JointRuntime() {
        buffer.reset();
        ctx.reset();
    }

    // Builds the per-step graph: the projected encoder frame plus the projected predictor output,
    // the activation, then the output layer. The encoder's projection is left out, because
    // project_encoder does it once for all frames.
    taleverk_status init(const JointWeights& jw, ggml_backend_t be, int32_t n) {
        if (!jw.ready || !jw.t_pred_w || !jw.t_pred_b || !jw.t_out_w || !jw.t_out_b || be == nullptr)
            return TALEVERK_STATUS_BACKEND_ERROR;
        backend = be;
        n_threads = n;
        N = jw.N;
        ctx.reset(graph_context(ggml_tensor_overhead() * 32 + ggml_graph_overhead() + 1024));
        if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_context* c = ctx.get();
        p = f32_tensor(c, jw.H);
        e = f32_tensor(c, jw.J);
        ggml_set_input(p);
        ggml_set_input(e);
        // e already includes the encoder projection and its bias, so it is J wide and can be added
        // directly.
        ggml_tensor* s = ggml_add(c, e, ggml_add(c, ggml_mul_mat(c, jw.t_pred_w, p), jw.t_pred_b));
        // Any name other than relu or sigmoid selects tanh.
        ggml_tensor* a = jw.activation == "relu"      ? ggml_relu(c, s)
                         : jw.activation == "sigmoid" ? ggml_sigmoid(c, s)
                                                      : ggml_tanh(c, s);
        logits = ggml_add(c, ggml_mul_mat(c, jw.t_out_w, a), jw.t_out_b);
        ggml_set_output(logits);
        buffer.reset(ggml_backend_alloc_ctx_tensors(c, backend));
        if (!buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
        graph = ggml_new_graph(c);
        ggml_build_forward_expand(graph, logits);
        ready = true;
        return TALEVERK_STATUS_OK;
    }

    // n_pred must be the predictor width H and J the joint width, matching the two input tensors.
    // The scores land in out, which is resized to N.
    taleverk_status step(const float* pred, size_t n_pred, const float* enc_row, size_t J, std::vector<float>& out) {
        set(p, pred, n_pred);
        set(e, enc_row, J);
        const ggml_status st = compute_graph(backend, graph, n_threads);
        if (st != GGML_STATUS_SUCCESS) {
            log(TALEVERK_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
            return compute_failure(st);
        }
        out.resize(static_cast<size_t>(N));
        get(logits, out.data(), out.size());
        // Dumps show log-probabilities. Subtracting one constant from all N scores changes neither
        // an argmax nor the softmax in token_confidence, so the decoded tokens should not depend
        // on dumping.
        if (debug::dump_enabled()) {
            float m = -INFINITY;
            for (float v : out) m = std::max(m, v);
            double sum = 0;
            for (float v : out) sum += std::exp(static_cast<double>(v - m));
            const float lse = m + static_cast<float>(std::log(sum));
            for (float& v : out) v -= lse;
        }
        return TALEVERK_STATUS_OK;
    }
};

// W_enc x + b_enc for every frame at once; T rows of J floats.
taleverk_status project_encoder(ggml_backend_t backend, int32_t n_threads, const JointWeights& jw, const float* enc,
                                int32_t T, std::vector<float>& out) {
    // A one-off graph: context, buffer and result tensor end with this call, so the projection is
    // copied to out before returning.
    ContextPtr ctx(graph_context(ggml_tensor_overhead() * 8 + ggml_graph_overhead() + 1024));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_context* c = ctx.get();
    // One row of d floats per frame; the bias of J floats is broadcast over the T rows.
    ggml_tensor* x = f32_tensor(c, jw.d, T);
    ggml_set_input(x);
    ggml_tensor* y = ggml_add(c, ggml_mul_mat(c, jw.t_enc_w, x), jw.t_enc_b);
    ggml_set_output(y);
    BufferPtr buf(ggml_backend_alloc_ctx_tensors(c, backend));
    if (!buf) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_cgraph* gf = ggml_new_graph(c);
    ggml_build_forward_expand(gf, y);
    set(x, enc, static_cast<size_t>(jw.d) * T);
    if (const ggml_status st = compute_graph(backend, gf, n_threads); st != GGML_STATUS_SUCCESS)
        return compute_failure(st);
    out.resize(static_cast<size_t>(jw.J) * T);
    get(y, out.data(), out.size());
    return TALEVERK_STATUS_OK;
}

// A count below 1 asks for the default number of threads.
int32_t decode_threads(int32_t n) { return n >= 1 ? n : default_threads(); }

// What every transducer loop shares: the runtimes, the two states and the
// projected encoder.
struct Transducer {
    const DecoderWeights& w;
    // Declared before joint, which borrows its backend: members are destroyed in reverse, so the
    // joint's buffer is gone before the backend is.
    PredictorRuntime pred;
    JointRuntime joint;
    // `in` is the state after the last accepted token and `out` the result of the latest predictor
    // step. Accepting a token swaps them.
    LstmState in, out;
    std::vector<float> enc_proj, logits, embed_in;
    int64_t pred_us = 0, joint_us = 0, conf_us = 0, proj_us = 0;

    explicit Transducer(const DecoderWeights& weights) : w(weights) {}

    // Each failure logged with its status.
    taleverk_status init(int32_t n_threads) {
        taleverk_status st = pred.init(w.predictor, decode_threads(n_threads));
        if (st == TALEVERK_STATUS_OK) st = joint.init(w.joint, pred.backend.get(), pred.n_threads);
        if (st != TALEVERK_STATUS_OK)
            log(TALEVERK_LOG_ERROR, "parakeet decoder: decode graph build failed (%s)", taleverk_status_string(st));
        return st;
    }
    // Fills enc_proj, from which join takes its rows. The form argument goes into the log message
    // alone.
    taleverk_status project(const float* enc, int32_t T, const char* form) {
        const int64_t t0 = now_us();
        const taleverk_status st = project_encoder(pred.backend.get(), pred.n_threads, w.joint, enc, T, enc_proj);
        proj_us += now_us() - t0;
        if (st != TALEVERK_STATUS_OK)
            log(TALEVERK_LOG_ERROR, "parakeet decoder%s: enc_proj graph failed (%s)", form, taleverk_status_string(st));
        return st;
    }
    // Steps from `in` to `out` without committing: `in` stays valid, so after a blank the loops
    // can go on using `out` as it is.
    taleverk_status predict(int32_t token) {
        const int64_t t0 = now_us();
        const taleverk_status st = pred.step(token, in, out, embed_in);
        pred_us += now_us() - t0;
        return st;
    }
    // Scores frame t against the top layer's output in `out`. It needs an earlier project and
    // predict, and t below the projected frame count, since the row is read at J * t without a
    // check.
    taleverk_status join(int32_t t) {
        const int64_t t0 = now_us();
        const size_t J = static_cast<size_t>(w.joint.J);
        const taleverk_status st = joint.step(out.h.back().data(), out.h.back().size(),
                                              enc_proj.data() + J * static_cast<size_t>(t), J, logits);
        joint_us += now_us() - t0;
        return st;
    }
    float confidence() {
        const int64_t t0 = now_us();
        // Uses the first V scores, so duration scores do not affect the confidence.
        const float s = token_confidence(logits.data(), w.predictor.V);
        conf_us += now_us() - t0;
        return s;
    }
    // Dumps the first step's tensors. It reads `out` and the logits, so it belongs after the first
    // join and before the swap that accepts a token.
    void dump_first() {
        if (!debug::dump_enabled()) return;
        const int64_t H = w.predictor.H, N = w.joint.N;
        debug::dump_host_f32("dec.embed.0", embed_in.data(), H, &H, 1, "decoder.embed");
        for (size_t l = 0; l < out.h.size(); ++l) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.lstm.%d.h.0", static_cast<int>(l));
            debug::dump_host_f32(name, out.h[l].data(), H, &H, 1, "decoder.lstm");
            std::snprintf(name, sizeof name, "dec.lstm.%d.c.0", static_cast<int>(l));
            debug::dump_host_f32(name, out.c[l].data(), H, &H, 1, "decoder.lstm");
        }
        debug::dump_host_f32("dec.joint.0", logits.data(), N, &N, 1, "decoder.joint");
    }
    double ms(int64_t us) const { return static_cast<double>(us) / 1000.0; }
};

// Checks that are common to the transducer decoders. A width other than the joint's d would make
// the projection read enc with the wrong row length.
taleverk_status check_input(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, const char* form) {
    if (enc == nullptr || T < 1 || width < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (width != w.joint.d) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", form, width, w.joint.d);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Sets zero vectors of the given sizes whatever was there before; negative sizes count as 0.
void init_lstm_state(LstmState& s, int32_t layers, int32_t width) {
    const size_t L = static_cast<size_t>(std::max(layers, 0)), H = static_cast<size_t>(std::max(width, 0));
    s.h.assign(L, std::vector<float>(H, 0.0f));
    s.c.assign(L, std::vector<float>(H, 0.0f));
}

// The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1. n must be at least 1
// for the result to be a valid index.
int32_t argmax_first(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

float token_confidence(const float* l, int32_t n) {
    const double lnv = std::log(static_cast<double>(n));
    // With a single class ln n is 0 and would be a zero divisor; there is no uncertainty then, so
    // the result is 1.
    if (!(lnv > 0.0)) return 1.0f;
    float m = l[0];
    for (int32_t k = 1; k < n; ++k) m = std::max(m, l[k]);
    std::vector<float> e(static_cast<size_t>(n));
    double S = 0;
    // Exponentials relative to the maximum stay at or below 1 and cannot overflow.
    for (int32_t k = 0; k < n; ++k) S += (e[static_cast<size_t>(k)] = std::exp(l[k] - m));
    const float inv = static_cast<float>(1.0 / S);
    double Hn = 0;
    for (float x : e) {
        const float p = x * inv;
        // The small constant keeps the logarithm finite where a probability has underflowed to 0.
        Hn -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    return static_cast<float>(1.0 - Hn / lnv);
}

// Fills out for the model's head. A CTC head returns early and leaves the predictor and joint
// unbuilt; the other heads need both.
taleverk_status prepare_decoder(const ParakeetModel& m, DecoderWeights& out) {
    out.head_kind = m.hparams.head_kind;
    if (out.head_kind == Ctc) return prepare_ctc(m, out);
    if (taleverk_status st = prepare_predictor(m, out.predictor)) return st;
    if (taleverk_status st = prepare_joint(m, out.joint)) return st;
    out.tdt_durations = m.hparams.tdt_durations;
    out.max_symbols = m.hparams.max_symbols;
    out.symbol_budget_global = m.hparams.symbol_budget_global;
    // Blank is the last predictor entry, so it lies inside the first V scores that the token
    // argmax covers.
    out.blank_id = m.hparams.pred_vocab - 1;
    return TALEVERK_STATUS_OK;
}

// Greedy decoding in which each step picks a token and a duration, and the duration says how many
// frames to move on. Tokens are appended to out, which is not cleared.
taleverk_status decode_tdt(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t n_threads,
                           std::vector<DecodedToken>& out) {
    if (taleverk_status st = check_input(w, enc, T, width, "")) return st;
    const int64_t start = now_us();
    Transducer x(w);
    if (taleverk_status st = x.init(n_threads)) return st;
    const int32_t H = w.predictor.H, L = static_cast<int32_t>(w.predictor.layers.size());
    init_lstm_state(x.in, L, H);
    init_lstm_state(x.out, L, H);
    int32_t last = -1;
    if (taleverk_status st = x.project(enc, T, "")) return st;
    const int32_t V = w.predictor.V, E = static_cast<int32_t>(w.tdt_durations.size());
    // K caps the iterations so that the loop ends even if t stops advancing: T = 100 gives 2624.
    const int32_t K = 16 * T + 1024, M = w.max_symbols, blank = w.blank_id;
    const bool global = w.symbol_budget_global;
    // Global mode has one budget for the whole input in place of a cap per frame: M = 10 and T =
    // 100 allow 1000 iterations.
    int64_t G = static_cast<int64_t>(M) * T;
    int32_t t = 0, s = 0, i = 0;
    bool need_predictor = true;
    while (i < K && !(global && G < 1)) {
        // After a blank, token and state are unchanged, so the last predictor output still holds.
        // After a token the swap has put an old state into x.out, and the predictor must run
        // before the next join.
        if (need_predictor)
            if (taleverk_status st = x.predict(last)) return st;
        if (taleverk_status st = x.join(t)) return st;
        const int32_t k = argmax_first(x.logits.data(), V);
        // The E duration scores follow the V token scores, and their argmax indexes the table:
        // with durations {0, 1, 2, 3, 4}, index 2 moves two frames. With fewer than two durations
        // there is nothing to choose and the first entry is used.
        const int32_t dur = E >= 2 ? w.tdt_durations[static_cast<size_t>(argmax_first(x.logits.data() + V, E))]
                                   : w.tdt_durations[0];
        if (i == 0) x.dump_first();
        if (k != blank) {
            out.push_back({k, x.confidence(), t, dur});
            // Commits the step: the state that saw the previous token becomes the input for this
            // one.
            std::swap(x.in, x.out);
            last = k;
        }
        need_predictor = k != blank;
        int32_t next_i = i + 1;
        if (global) {
            --G;
            // A blank with duration 0 still moves one frame, because nothing would change on a
            // repeat. A token with duration 0 stays on its frame.
            t += dur > 0 ? dur : (k == blank ? 1 : 0);
        } else if (dur > 0) {
            t += dur;
            s = 0;
        } else if (M >= 1 && s + 1 >= M) {
            // s counts the zero-duration steps on this frame; at the M-th the loop is forced on to
            // the next frame.
            t += 1;
            s = 0;
        } else if (k == blank && M >= 1) {
            // After a zero-duration blank the remaining steps on this frame would repeat the same
            // result, so they are skipped but still counted. With M = 10 and s = 3, r is 6: the
            // frame advances and i grows by 7, as if each step had run.
            const int32_t r = M - s - 1;
            // Skips only if the counter stays below the cap; otherwise it goes on one step at a
            // time.
            if (i + 1 + r < K) {
                t += 1;
                s = 0;
                next_i = i + 1 + r;
            } else {
                s += 1;
            }
        } else {
            s += 1;
        }
        i = next_i;
        // A duration can carry t past T, so this has to be tested before the next join reads that
        // frame.
        if (t >= T) break;
    }
    const int64_t total = now_us() - start;
    log(TALEVERK_LOG_DEBUG,
        "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  total=%.1f "
        "ms  per_iter=%.0f us",
        i, static_cast<int>(out.size()), T, x.ms(x.proj_us), x.ms(x.pred_us), x.ms(x.joint_us), x.ms(x.conf_us),
        x.ms(total), static_cast<double>(x.pred_us + x.joint_us) / std::max(i, 1));
    // In global mode running out of budget is a normal end. Otherwise reaching the cap is reported
    // as an error, though the tokens found so far remain in out.
    if (i < K || global) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug", K);
    return TALEVERK_STATUS_BACKEND_ERROR;
}

namespace {

// The RNN-T loop over T frames from the transducer's current state; the
// iteration count it ended at. Frames are reported from first_frame on.
taleverk_status rnnt_loop(Transducer& x, int32_t T, int32_t& last, int32_t first_frame, bool dumps,
                          std::vector<DecodedToken>& out, int32_t& iterations) {
    // On return x.in is the state after the last accepted token, and `last` is that token, not yet
    // fed to the predictor. The callers compute the cap 16 * T + 1024 again to detect that it was
    // hit, so the formulas must stay equal.
    const DecoderWeights& w = x.w;
    const int32_t V = w.predictor.V, K = 16 * T + 1024, M = w.max_symbols, blank = w.blank_id;
    int32_t t = 0, s = 0, i = 0;
    bool need_predictor = true;
    // The body runs before the test, so T must be at least 1; both callers have checked that.
    do {
        if (need_predictor)
            if (taleverk_status st = x.predict(last)) return st;
        if (taleverk_status st = x.join(t)) return st;
        const int32_t k = argmax_first(x.logits.data(), V);
        if (i == 0 && dumps) x.dump_first();
        // A blank ends the frame, and the count of tokens on it starts over.
        if (k == blank) {
            t += 1;
            s = 0;
        } else {
            out.push_back({k, x.confidence(), first_frame + t, 1});
            std::swap(x.in, x.out);
            last = k;
            // At most M tokens per frame: with M = 10 the tenth moves on to the next frame. An M
            // below 1 means no limit per frame.
            if (M >= 1 && s + 1 >= M) {
                t += 1;
                s = 0;
            } else {
                s += 1;
            }
        }
        need_predictor = k != blank;
        i += 1;
    } while (t < T && i < K);
    iterations = i;
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Decodes a whole utterance from a zero state, with frames counted from 0. decode_rnnt_stream runs
// the same loop but carries the state between calls.
taleverk_status decode_rnnt(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t n_threads,
                            std::vector<DecodedToken>& out) {
    if (taleverk_status st = check_input(w, enc, T, width, " (rnnt)")) return st;
    const int64_t start = now_us();
    Transducer x(w);
    if (taleverk_status st = x.init(n_threads)) return st;
    const int32_t H = w.predictor.H, L = static_cast<int32_t>(w.predictor.layers.size());
    init_lstm_state(x.in, L, H);
    init_lstm_state(x.out, L, H);
    if (taleverk_status st = x.project(enc, T, "")) return st;
    int32_t last = -1, i = 0;
    if (taleverk_status st = rnnt_loop(x, T, last, 0, true, out, i)) return st;
    log(TALEVERK_LOG_DEBUG,
        "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
        "total=%.1f ms",
        i, static_cast<int>(out.size()), T, x.ms(x.proj_us), x.ms(x.pred_us), x.ms(x.joint_us), x.ms(x.conf_us),
        x.ms(now_us() - start));
    // The loop stops at the cap as well as at the last frame, so the count shows whether it hit
    // the cap.
    if (i < 16 * T + 1024) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
        16 * T + 1024);
    return TALEVERK_STATUS_BACKEND_ERROR;
}

// Decodes one chunk and carries the predictor state and last token over to the next call. The
// graphs are built anew on each call, so state and last_token are the only decoder memory between
// chunks; frames are reported from first_frame on.
taleverk_status decode_rnnt_stream(const DecoderWeights& w, const float* enc, int32_t T, int32_t width,
                                   LstmState& state, int32_t& last_token, int32_t first_frame, int32_t n_threads,
                                   std::vector<DecodedToken>& out) {
    if (enc == nullptr || T < 1 || width < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // A TDT duration may reach beyond the chunk and a CTC head has no predictor; this loop handles
    // neither.
    if (w.head_kind != Rnnt) {
        log(TALEVERK_LOG_ERROR,
            "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T");
        return TALEVERK_STATUS_NOT_IMPLEMENTED;
    }
    if (taleverk_status st = check_input(w, enc, T, width, " (rnnt-stream)")) return st;
    Transducer x(w);
    if (taleverk_status st = x.init(n_threads)) return st;
    const int32_t H = w.predictor.H, L = static_cast<int32_t>(w.predictor.layers.size());
    // A state of other sizes, such as the empty one of a new stream, is replaced by zeros and the
    // start token -1. The sizes must fit because the predictor's inputs are written from these
    // vectors.
    bool fits = state.h.size() == static_cast<size_t>(L) && state.c.size() == static_cast<size_t>(L);
    for (size_t l = 0; fits && l < state.h.size(); ++l)
        fits = state.h[l].size() == static_cast<size_t>(H) && state.c[l].size() == static_cast<size_t>(H);
    if (!fits) {
        init_lstm_state(state, L, H);
        last_token = -1;
    }
    if (taleverk_status st = x.project(enc, T, " (rnnt-stream)")) return st;
    // Works on a copy, so that a failure in the loop does not leave the caller with a
    // half-advanced state.
    x.in = state;
    // Sized up front, because the predictor step writes into these vectors through raw pointers.
    init_lstm_state(x.out, L, H);
    int32_t last = last_token, i = 0;
    if (taleverk_status st = rnnt_loop(x, T, last, first_frame, false, out, i)) return st;
    if (i >= 16 * T + 1024) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", 16 * T + 1024);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    // x.in, not x.out: x.out may already have consumed `last`, and the next call starts by feeding
    // that token again. Handing over x.out would count it twice.
    state = std::move(x.in);
    last_token = last;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
