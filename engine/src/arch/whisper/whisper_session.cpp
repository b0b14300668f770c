/*
 * Creates and frees the per-session state of a Whisper model: the session itself, the encoder
 * output tensor and the decoder's key/value cache. Each tensor set has a small ggml context for
 * its headers and a backend buffer for its data. Counters and sizes are set only after allocation
 * has succeeded, and kv_cache_free brings a cache back to its default state, ready for another
 * init.
 */
#include "whisper_session.h"

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "whisper.h"

namespace tvk::whisper {
namespace {

// Four cache tensors of self_n and cross_n elements each pair, zero-filled.
bool kv_alloc(KvCache& kv, ggml_backend_t backend, int64_t self_n, int64_t cross_n, int32_t type, const char* label,
              const char* suffix) {
    // Room for four tensor headers and a little slack; the element data goes into the backend
    // buffer allocated below.
    kv.ctx.reset(graph_context(4 * ggml_tensor_overhead() + 256));
    if (!kv.ctx) {
        log(TALEVERK_LOG_ERROR, "%s: ggml_init failed", label);
        return false;
    }
    const auto t = static_cast<ggml_type>(type);
    const std::string s = suffix;
    kv.self_k = ggml_set_name(ggml_new_tensor_1d(kv.ctx.get(), t, self_n), ("kv_self_k" + s).c_str());
    kv.self_v = ggml_set_name(ggml_new_tensor_1d(kv.ctx.get(), t, self_n), ("kv_self_v" + s).c_str());
    kv.cross_k = ggml_set_name(ggml_new_tensor_1d(kv.ctx.get(), t, cross_n), ("kv_cross_k" + s).c_str());
    kv.cross_v = ggml_set_name(ggml_new_tensor_1d(kv.ctx.get(), t, cross_n), ("kv_cross_v" + s).c_str());
    kv.buffer.reset(ggml_backend_alloc_ctx_tensors(kv.ctx.get(), backend));
    if (!kv.buffer) {
        log(TALEVERK_LOG_ERROR, "%s: buffer alloc failed", label);
        // Clears the tensor pointers together with the context, so none is left pointing at freed
        // headers.
        kv_cache_free(kv);
        return false;
    }
    ggml_backend_buffer_clear(kv.buffer.get(), 0);
    return true;
}

}  // namespace

WhisperSession::~WhisperSession() {
    kv_cache_free(kv);
    // The buffer goes before the context whose tensors were placed in it.
    enc_out.buffer.reset();
    enc_out.ctx.reset();
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // The ops table identifies the family, so a model of another architecture is refused before a
    // session is built on it.
    if (model == nullptr || model->ops != &whisper_ops()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto* s = new WhisperSession(model);
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type_request = params != nullptr ? params->precision : 0;
    s->precision = s->kv_type_request;
    // n_ctx is read only when the caller's record is large enough to hold it; a record of 16 bytes
    // gives 0.
    s->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s->flash_encoder = s->flash_decoder = true;
    apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
    *out = s;
    return TALEVERK_STATUS_OK;
}

bool enc_out_init(EncoderOutput& eo, ggml_backend_t backend, int32_t d, int32_t t_enc) {
    eo.buffer.reset();
    eo.ctx.reset();
    eo.tensor = nullptr;
    // Both sizes stay 0 on every failure path, so a nonzero d means that the tensor exists.
    eo.d = eo.t_enc = 0;
    eo.ctx.reset(graph_context(ggml_tensor_overhead() + 256));
    if (!eo.ctx) {
        log(TALEVERK_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    eo.tensor = ggml_set_name(ggml_new_tensor_2d(eo.ctx.get(), GGML_TYPE_F32, d, t_enc), "enc_out");
    eo.buffer.reset(ggml_backend_alloc_ctx_tensors(eo.ctx.get(), backend));
    if (!eo.buffer) {
        log(TALEVERK_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        eo.ctx.reset();
        eo.tensor = nullptr;
        return false;
    }
    eo.d = d;
    eo.t_enc = t_enc;
    return true;
}

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t cross_len, int32_t n_layers, int32_t d,
                   int32_t type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log(TALEVERK_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    // Rounds up to a multiple of 256: a cross_len of 1500 gives (1500 + 255) / 256 = 6 blocks, so
    // 1536 positions. cross_len keeps the true length.
    const int32_t capacity = (cross_len + 255) / 256 * 256;
    // Widened before multiplying, because the element counts can pass 32 bits.
    const int64_t per = int64_t{n_layers} * d;
    if (!kv_alloc(kv, backend, per * n_ctx, per * capacity, type, "whisper kv_cache", "")) return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = 1;
    kv.n_filled = kv.n_used = 0;
    kv.cross_len = cross_len;
    kv.cross_capacity = capacity;
    kv.cross_filled = false;
    return true;
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t cross_len, int32_t n_layers,
                           int32_t d, int32_t n_batch, int32_t type) {
    // A batch of one uses the plain cache, with its rounded cross capacity and unsuffixed tensor
    // names.
    if (n_batch <= 1) return kv_cache_init(kv, backend, n_ctx, cross_len, n_layers, d, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log(TALEVERK_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", type);
        return false;
    }
    kv_cache_free(kv);
    // With 32 layers, d = 1280, 40 rows and 1500 cross positions this comes to 2,457,600,000
    // elements, more than an int32_t holds. The cross length is not rounded here.
    const int64_t per = int64_t{n_layers} * d * n_batch;
    if (!kv_alloc(kv, backend, per * n_ctx, per * cross_len, type, "whisper kv_cache(batched)", "_b")) return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = n_batch;
    kv.n_filled = kv.n_used = 0;
    kv.cross_len = kv.cross_capacity = cross_len;
    kv.cross_filled = false;
    return true;
}

void kv_cache_free(KvCache& kv) {
    kv.buffer.reset();
    kv.ctx.reset();
    kv.self_k = kv.self_v = kv.cross_k = kv.cross_v = nullptr;
    // An empty cache still counts as one row, matching the default in KvCache.
    kv.n_batch = 1;
    kv.n_ctx = kv.n_filled = kv.n_used = kv.cross_len = kv.cross_capacity = 0;
    kv.cross_filled = false;
}

}  // namespace tvk::whisper
