#pragma once
// What the encoder-only families (an acoustic encoder with a CTC or
// transducer head) share: the model base holding the vocabulary and the
// weights on the chosen device, session creation, and the per-run compute
// steps on the session's scheduler.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "frontend/mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer/tokenizer.h"

namespace tvk {

struct EncoderModel : taleverk_model {
    ~EncoderModel() override;
    const Tokenizer* tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ContextPtr weight_ctx;  // the file's tensors, data in weight_buffer
    BackendSelection selection;
    BufferPtr weight_buffer;
};

// One key of a family's parameter record H: a required UINT32, FLOAT32 or
// STRING, an optional BOOL, or an optional STRING (both keeping the
// member's value when absent).
template <typename H>
struct OptionalString {
    std::string H::*member;
};
template <typename H>
struct KeyOf {
    const char* key;
    std::variant<int32_t H::*, float H::*, std::string H::*, bool H::*, OptionalString<H>> member;
};

// Reads the keys in order; the first missing or mistyped one answers 4 with
// the key reader's message under label.
template <typename H>
taleverk_status read_keys(const gguf_context* g, H& h, const char* label, std::initializer_list<KeyOf<H>> keys) {
    for (const KeyOf<H>& k : keys) {
        taleverk_status st = TALEVERK_STATUS_OK;
        if (auto* i = std::get_if<int32_t H::*>(&k.member)) st = gguf_get_required_u32(g, k.key, label, h.**i);
        if (auto* f = std::get_if<float H::*>(&k.member)) st = gguf_get_required_f32(g, k.key, label, h.**f);
        if (auto* s = std::get_if<std::string H::*>(&k.member)) st = gguf_get_required_str(g, k.key, label, h.**s);
        if (auto* b = std::get_if<bool H::*>(&k.member)) st = gguf_get_optional_bool(g, k.key, label, h.**b, h.**b);
        if (auto* o = std::get_if<OptionalString<H>>(&k.member))
            st = gguf_get_optional_str(g, k.key, label, h.*(o->member), h.*(o->member));
        if (st) return st;
    }
    return TALEVERK_STATUS_OK;
}

// The "stt.frontend." keys of a log-mel front end.
struct MelKeys {
    std::string type, window, normalize, pad_mode = "reflect", mel_norm = "slaney";
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float global_log_mel_max = 1.5f, dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    bool center = true;
};
// Reads them in order: type, the five sizes, window, normalize, the global
// ceiling when with_global_max, dither, pre-emphasis, f_min, f_max, then the
// optional pad_mode, mel_norm and center.
taleverk_status read_mel_keys(const gguf_context* g, const char* label, bool with_global_max, MelKeys& k);
// The front end of the keys (dither, mel_norm and centring not passed on)
// with the file's optional "frontend.mel_filterbank" and "frontend.window"
// tables; 4 for a table of another type or size.
taleverk_status load_mel_frontend(const MelKeys& k, const ModelLoadContext& ctx, const char* label,
                                  std::optional<MelFrontend>& out);

// The capability and language keys and the vocabulary of the file.
taleverk_status read_encoder_model_kvs(EncoderModel& m, const gguf_context* gguf);
// The core's tensor descriptors become the weight context; bind looks up
// the family's tensors in it, then every tensor is placed on the chosen
// device (arch names it) and read from the file.
taleverk_status load_encoder_weights(EncoderModel& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                     const char* arch, const std::function<taleverk_status(ggml_context*)>& bind);

// The mel front end a family's file describes: its sizes, padding mode,
// window and normalisation; no pre-emphasis, filters from 0 Hz to half the
// sample rate.
template <typename H>
MelFrontendConfig file_mel_config(const H& hp) {
    MelFrontendConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = float(hp.sample_rate) * 0.5f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    return cfg;
}
// The file's "frontend.mel_filterbank" and "frontend.window" (F32) in place
// of the computed tables; an absent one is refused when required, else kept
// computed. 4 with a log line under label.
taleverk_status read_frontend_tables(const gguf_context* g, const ModelLoadContext& ctx, const char* label,
                                     bool required, MelFrontendConfig& cfg);

using SteadyTime = std::chrono::steady_clock::time_point;
inline SteadyTime steady_now() { return std::chrono::steady_clock::now(); }
int64_t micros_since(SteadyTime t0);
// The load duration as a model records it (at least 1 microsecond).
inline int64_t load_duration_us(SteadyTime t0) { return std::max<int64_t>(1, micros_since(t0)); }

// A new model of type M in *out (the core destroys it when the load
// fails) for the table ops, with the file's variant or fallback.
template <typename M>
M* new_model(taleverk_model** out, const taleverk_arch_ops& ops, const ModelLoadContext& ctx, const char* fallback) {
    auto* m = new M();
    *out = m;
    m->ops = &ops;
    m->variant = ctx.variant.empty() ? fallback : ctx.variant;
    return m;
}

// The load of a family on 16 kHz audio with token timestamps: a new model
// of type M, the model keys and vocabulary, the family's keys (read_hparams,
// which also sets the audio limit), its weights (bind), then finish on the
// loaded model; the load time last.
template <typename M, typename ReadHParams, typename Bind, typename Finish>
taleverk_status load_token_timed_encoder(ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                         taleverk_model** out, const taleverk_arch_ops& ops, const char* fallback,
                                         const char* label, ReadHParams&& read_hparams, Bind&& bind,
                                         Finish&& finish) {
    const SteadyTime start = steady_now();
    M* m = new_model<M>(out, ops, ctx, fallback);
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_TOKEN;
    m->features |= 0x8;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    if (taleverk_status st = read_hparams(*m, g)) return st;
    if (taleverk_status st =
            load_encoder_weights(*m, ctx, params, label, [&](ggml_context* w) { return bind(*m, w); }))
        return st;
    if (taleverk_status st = finish(*m)) return st;
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

// A new session of type S for a model whose table is ops; 1 for any other model.
template <typename S>
taleverk_status init_encoder_session(taleverk_model* model, const taleverk_arch_ops& ops,
                                     const taleverk_session_params* params, taleverk_session** out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr || model->ops != &ops) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto* s = new S(model);
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->precision = params != nullptr ? params->precision : 0;
    *out = s;
    return TALEVERK_STATUS_OK;
}

// True (and the session marked) when the abort callback asks to stop.
bool abort_requested_now(SessionCore& s);

// The messages of the compute steps a family's run logs on failure.
struct ComputeMessages {
    const char* context_oom;  // 7
    const char* sched_failed;  // 8
    const char* alloc_oom;     // 7
};

// Replaces the session's compute context with an empty one of bytes (no data).
taleverk_status fresh_compute_context(SessionCore& s, size_t bytes, const ComputeMessages& msg);
// The session's scheduler over the model's backends for graphs of up to
// max_nodes, made when it has none that large; 7 when its memory cannot be
// had, 8 when ggml cannot make it (failed logged either way).
taleverk_status ensure_scheduler(SessionCore& s, const BackendSelection& sel, int max_nodes, const char* failed);
// Makes the scheduler fit the graph (sized from the graph), then resets it
// and allocates the graph.
taleverk_status allocate_on_scheduler(SessionCore& s, const BackendSelection& sel, ggml_cgraph* graph,
                                      const ComputeMessages& msg);

}  // namespace tvk
