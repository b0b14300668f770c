/*
 * Defines the state that one session carries from run to run. EncoderOutput and KvCache each pair
 * raw tensor pointers with the context and buffer that own them, so the pointers die with their
 * owner and must be set again after each init.
 */
#pragma once
// What a Whisper session keeps between runs: the encoder output, the
// decoder's key/value cache, scratch lists and timing counters.
#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "handles.h"
#include "session.h"

namespace tvk::whisper {

struct EncoderOutput {
    ggml_tensor* tensor = nullptr;  // "enc_out", F32 [D, T_enc]
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t d = 0;
    int32_t t_enc = 0;
};

// cross_capacity is the allocated length and may exceed cross_len, the length in use. cross_filled
// is false after each init, since the cross tensors then hold only zeros.
struct KvCache {
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t n_ctx = 0;
    int32_t n_batch = 1;
    int32_t n_filled = 0;
    int32_t n_used = 0;
    int32_t cross_len = 0;
    int32_t cross_capacity = 0;
    bool cross_filled = false;
};

struct WhisperSession : taleverk_session {
    explicit WhisperSession(taleverk_model* m) : taleverk_session(m) {}
    ~WhisperSession() override;
    // Clears only the capacity figure; the encoder output and the cache stay allocated.
    void reset_streaming_state() override { compute_capacity = 0; }

    uint64_t compute_capacity = 0;
    EncoderOutput enc_out;
    std::vector<float> enc_out_host;
    int32_t t_enc = 0;
    std::vector<float> mel;
    KvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    std::vector<taleverk_whisper_chunk_trace> trace;
    // Performance timers: microsecond totals and interval counts.
    std::array<std::pair<int64_t, int32_t>, 25> timers{};
    int32_t n_windows = 0;
    std::vector<double> sampling_scratch;
    // This numbering differs from the type argument of kv_cache_init, where 0 is F32 and 1 is F16,
    // so translate it first: a raw 1 would select F16 and a raw 2 would be refused.
    int32_t kv_type_request = 0;  // 0 automatic, 1 F32, 2 F16
};

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
bool enc_out_init(EncoderOutput& eo, ggml_backend_t backend, int32_t d, int32_t t_enc);
// type: 0 F32, 1 F16.
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t cross_len, int32_t n_layers, int32_t d,
                   int32_t type);
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t cross_len, int32_t n_layers,
                           int32_t d, int32_t n_batch, int32_t type);
void kv_cache_free(KvCache& kv);

}  // namespace tvk::whisper
