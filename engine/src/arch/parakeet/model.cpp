// Parakeet models from GGUF files: the load steps, the folded batch norms,
// the promoted pointwise weights, sessions, the run entry and the
// operations table.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "arch/sortformer/sortformer.h"
#include "debug.h"
#include "log.h"
#include "run.h"
#include "parakeet_session.h"
#include "weights.h"
#include "session_sched.h"

namespace tvk::parakeet {
namespace {

constexpr const char* kLabel = "parakeet";

// Builds the mel front end from the hyperparameters, so load_hparams must have succeeded first.
// Padding mode and window are fixed here and not read from the model.
void configure_frontend(ParakeetModel& m) {
    const ParakeetHparams& h = m.hparams;
    MelFrontendConfig cfg;
    cfg.sample_rate = h.sample_rate;
    cfg.num_mels = h.num_mels;
    cfg.n_fft = h.n_fft;
    cfg.win_length = h.win_length;
    cfg.hop_length = h.hop_length;
    cfg.pre_emphasis = h.pre_emphasis;
    cfg.f_min = h.f_min;
    cfg.f_max = h.f_max;
    cfg.pad_mode = "constant";
    cfg.window = "hann_symmetric";
    cfg.normalize = h.frontend_normalize;
    m.frontend.emplace(std::move(cfg));
}

// Streaming needs the RNN-T head (the only streaming decoder) and a style
// whose chunks the encoder can cut.
bool streamable(const ParakeetHparams& h) {
    if (h.head_kind != Rnnt) return false;
    // A negative context on either side rules streaming out. The style with right-context choices
    // needs at least one entry in each of its three lists, since a chunk layout is picked from
    // them.
    if (h.att_context_style == ChunkedLimited) return h.att_context_left >= 0 && h.att_context_right >= 0;
    if (h.att_context_style == ChunkedLimitedWithRc)
        return !h.att_chunk_left_choices.empty() && !h.att_chunk_chunk_choices.empty() &&
               !h.att_chunk_right_choices.empty();
    return false;
}

// Chooses the backends and allocates memory for every tensor in weight_ctx on the primary one. The
// tensors hold no values yet: load_tensor_data fills them afterwards. Null params mean backend
// request 0 and no particular device.
taleverk_status place_weights(ParakeetModel& m, const taleverk_model_load_params* params) {
    const int32_t request = params != nullptr ? params->backend : 0;
    const taleverk_device* device = params != nullptr ? params->device : nullptr;
    if (taleverk_status st = select_model_device(request, device, kLabel, m.selection)) return st;
    m.backend_name = ggml_backend_name(m.selection.primary);
    m.backend = m.selection.primary;
    m.weight_buffer.reset(ggml_backend_alloc_ctx_tensors(m.weight_ctx.get(), m.selection.primary));
    if (!m.weight_buffer) {
        log(TALEVERK_LOG_ERROR, "parakeet: ggml_backend_alloc_ctx_tensors failed");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Marking the buffer as weights lets the ggml scheduler prefer the backend that holds them for
    // the operations that use them.
    ggml_backend_buffer_set_usage(m.weight_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TALEVERK_STATUS_OK;
}

bool diarize_on(const taleverk_run_params* p) { return p != nullptr && p->diarize == TALEVERK_CONTROL_ON; }

}  // namespace

ParakeetModel::ParakeetModel() = default;

// Buffers must be released while their backends still exist, so all weight buffers go before
// free_all. A buffer added to the model has to be reset in this first part too.
ParakeetModel::~ParakeetModel() {
    folded_buffer.reset();
    folded_ctx.reset();
    promoted_buffer.reset();
    promoted_ctx.reset();
    diar_buffer.reset();
    diar_ctx.reset();
    weight_ctx.reset();
    weight_buffer.reset();
    // The backends of the selection go from the last to the first.
    std::reverse(selection.backends.begin(), selection.backends.end());
    selection.free_all();
    // backend only points at the primary backend of the selection, which is gone by now; it is not
    // freed a second time.
    backend = nullptr;
    diar_frontend.reset();
    diarizer.reset();
    frontend.reset();
}

// Sets the starting values before the file's keys are read, so read_capability_kvs and
// read_language_kvs can replace them.
void set_capability_defaults(ParakeetModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_TOKEN;
    m.capabilities.supports_translate = 0;
    m.set_feature(3);
    m.set_languages({});
}

// Creates the diariser when the file says it has one. A missing key counts as no diariser, and the
// model then loads normally with diarizer left null. It reads keys from gguf and tensors from
// weight_ctx, so both must still be there.
taleverk_status load_embedded_diarizer(ParakeetModel& m, const gguf_context* gguf) {
    bool embedded = false;
    if (taleverk_status st = gguf_get_optional_bool(gguf, "stt.parakeet.diarizer.embedded", kLabel, false, embedded))
        return st;
    if (!embedded) return TALEVERK_STATUS_OK;
    std::string prefix;
    if (taleverk_status st =
            gguf_get_optional_str(gguf, "stt.parakeet.diarizer.tensor_prefix", kLabel, "sortformer.", prefix))
        return st;
    m.diarizer = std::make_unique<sortformer::SortformerCore>();
    return sortformer::load_embedded(gguf, m.weight_ctx.get(), prefix, *m.diarizer);
}

// Second half of the diariser's setup, run once the weights are in memory. The feature and
// has_diarizer are set last, so run() picks the multi-talker mode only for a diariser whose front
// end and encoder weights are ready.
taleverk_status finish_embedded_diarizer(ParakeetModel& m) {
    if (!m.diarizer) return TALEVERK_STATUS_OK;
    if (taleverk_status st =
            sortformer::load_encoder_weights(*m.diarizer, m.selection.backends.back(), m.diar_ctx, m.diar_buffer))
        return st;
    m.diar_frontend.emplace(sortformer::frontend_config(m.diarizer->hp));
    m.set_feature(TALEVERK_FEATURE_DIARIZATION);
    m.has_diarizer = true;
    return TALEVERK_STATUS_OK;
}

// Reduces each block's batch norm to one multiplication and one addition per channel. (x - mean) /
// sqrt(var) * g + beta equals x * scale + shift. Leaving the epsilon aside, g 2, var 4, mean 3 and
// beta 1 give scale 1 and shift -2, so x = 5 yields 3 either way.
taleverk_status fold_batch_norm(ParakeetModel& m) {
    std::vector<ParakeetBlockWeights>& blocks = m.weights.blocks;
    if (blocks.empty()) return TALEVERK_STATUS_OK;
    const int64_t d = m.hparams.d_model;
    // The context holds only the descriptions of two tensors per block; its last argument turns
    // data allocation off, and the values live in folded_buffer. Further tensors per block would
    // need a larger size here.
    m.folded_ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 2 * blocks.size() + 256, nullptr, true}));
    if (!m.folded_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    for (ParakeetBlockWeights& b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(m.folded_ctx.get(), GGML_TYPE_F32, d);
        b.bn_shift = ggml_new_tensor_1d(m.folded_ctx.get(), GGML_TYPE_F32, d);
        if (b.bn_scale == nullptr || b.bn_shift == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // This call allocates the tensors that exist in the context at this moment, so all blocks must
    // have theirs before it.
    m.folded_buffer.reset(ggml_backend_alloc_ctx_tensors(m.folded_ctx.get(), m.selection.backends.back()));
    if (!m.folded_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<float> g, beta, mu, var, scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
    for (ParakeetBlockWeights& b : blocks) {
        // Reads the trained values back from the backend, converted to float, so load_tensor_data
        // must have run before. The vectors are reused from block to block.
        if (!read_tensor_to_f32(b.bn_w, g) || !read_tensor_to_f32(b.bn_b, beta) ||
            !read_tensor_to_f32(b.bn_running_mean, mu) || !read_tensor_to_f32(b.bn_running_var, var))
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        for (int64_t c = 0; c < d; ++c) {
            // The small constant keeps the root above zero for a channel with zero variance. shift
            // uses the finished scale, so the two lines cannot change places.
            scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - mu[c] * scale[c];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TALEVERK_STATUS_OK;
}

// Collects the pointwise convolution weights stored as F16; absent weights and other types are
// left as they are. Each entry holds the address of the block's pointer beside the tensor, so the
// pointer itself can be redirected. These addresses stay valid only while the blocks vector is not
// resized.
taleverk_status promote_pointwise_weights(ParakeetModel& m) {
    std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
    for (ParakeetBlockWeights& b : m.weights.blocks)
        for (ggml_tensor** slot : {&b.pointwise1_w, &b.pointwise2_w})
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) slots.emplace_back(slot, *slot);
    return promote_conv_pw_f32(m.selection, slots, kLabel, m.promoted_ctx, m.promoted_buffer);
}

// The order of steps matters: hyperparameters decide which tensors are bound, memory is allocated
// before data is read, and folding, promotion, the decoder and the diariser's encoder come after
// the data because they work from loaded weights. An error returns at once, with the partly filled
// model already in *out.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const auto start = std::chrono::steady_clock::now();
    auto* m = new ParakeetModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &parakeet_ops();
    m->variant = ctx.variant.empty() ? "tdt-0.6b-v2" : ctx.variant;
    m->backend_name.clear();
    set_capability_defaults(*m);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_capability_kvs(g, m->capabilities)) return st;
    if (taleverk_status st = read_language_kvs(g, *m)) return st;
    if (taleverk_status st = m->vocab.load(g)) return st;
    if (taleverk_status st = load_hparams(g, m->hparams)) return st;
    ParakeetHparams& hp = m->hparams;
    // The same flag makes run() send recordings longer than one segment to run_longform, so the
    // announced feature and the behaviour stay in step.
    if (hp.has_vad_head) m->set_feature(TALEVERK_FEATURE_LONG_FORM);
    if (streamable(hp)) m->capabilities.supports_streaming = 1;
    configure_frontend(*m);

    // The model takes over the tensor context here. ctx.meta is empty from this point, and a null
    // context means there are no tensors to bind.
    m->weight_ctx = std::move(ctx.meta);
    if (!m->weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = bind_tensors(m->weight_ctx.get(), hp, m->weights)) return st;
    if (taleverk_status st = place_weights(*m, params)) return st;
    if (taleverk_status st = load_tensor_data(ctx, g, m->weight_ctx.get(), kLabel)) return st;
    if (taleverk_status st = load_embedded_diarizer(*m, g)) return st;
    // The file's metadata is released here, so g must not be used below this line; everything that
    // reads keys has to come earlier.
    ctx.gguf.reset();
    if (hp.conv_norm_type == BatchNorm)
        if (taleverk_status st = fold_batch_norm(*m)) return st;
    if (taleverk_status st = promote_pointwise_weights(*m)) return st;
    if (taleverk_status st = prepare_decoder(*m, m->decoder)) return st;
    if (taleverk_status st = finish_embedded_diarizer(*m)) return st;
    // The load time is at least 1 microsecond, so a finished load does not show 0.
    m->load_time_us = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    return TALEVERK_STATUS_OK;
}

// ---- sessions

ParakeetSession::~ParakeetSession() {
    // The cached graph refers to the cache tensors, so it goes before them.
    drop_chunk_graph();
    caches = StreamCaches{};
    memo_buffer.reset();
    memo_ctx.reset();
}

void ParakeetSession::drop_chunk_graph() {
    chunk_graph = ChunkGraphCache{};
}

// Drops only the cached graph. The caches and the decoder state stay as they are.
void ParakeetSession::reset_streaming_state() { drop_chunk_graph(); }

// Precision 0, which init_context sets when there are no params, takes the default case like any
// other unlisted value.
int32_t session_kv_type(const taleverk_session& s) {
    switch (s.precision) {
        case 1: return 0;
        case 2: return 1;
        default: return 43;
    }
}

// The scheduler is created on first use and kept for later runs of the session. After a failure
// sched stays null, so the next call tries again.
bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m) {
    if (s.sched) return true;
    s.sched.reset(session_sched_new(s, m.selection, 8192));
    return s.sched != nullptr;
}

// Asks the caller's callback whether to stop; without a callback the answer is no. A yes is also
// recorded in s.aborted, so callers only have to return the aborted status.
bool abort_requested(ParakeetSession& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    // Comparing the table's address works because parakeet_ops returns the same static object each
    // time. It confirms that the model was made by this file's load.
    if (model == nullptr || model->ops != &parakeet_ops()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto* s = new ParakeetSession(model);
    *out = s;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->precision = params != nullptr ? params->precision : 0;
    return TALEVERK_STATUS_OK;
}

// Picks one of three paths in a fixed order: multi-talker, long-form, single. Diarisation
// therefore takes precedence over cutting, also for long recordings.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples,
                    const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto* m = static_cast<const ParakeetModel*>(session->model);
    if (m == nullptr || m->backend == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<ParakeetSession*>(session);
    // Earlier results are cleared before the dispatch, so a run that fails early does not leave
    // the previous text in the session.
    s.clear_result_fields();
    // A request for diarisation on a model without a diariser is not an error; the audio is
    // transcribed by one of the paths below.
    if (diarize_on(params) && m->has_diarizer) return run_multitalker(s, *m, samples, n_samples, params);
    // Without the voice-activity head there is nothing to find pauses with, so audio of any length
    // goes through as one run.
    if (m->hparams.has_vad_head && !fits_one_segment(n_samples, make_longform_config(m->hparams)))
        return run_longform(s, *m, samples, n_samples, params);
    return run_single(s, *m, samples, n_samples, params, nullptr);
}

const taleverk_arch_ops& parakeet_ops() {
    // Built on the first call and shared afterwards. Its address identifies the architecture, so
    // it must not be returned by value or rebuilt.
    static const taleverk_arch_ops ops{
        .name = "parakeet",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
        .stream_check = &stream_check,
        .stream_begin = &stream_begin,
        .stream_feed = &stream_feed,
        .stream_finalize = &stream_finalize,
        .stream_reset = &stream_reset,
        .accepts_ext_kind = &accepts_ext_kind,
        .validate_run = nullptr,
        .diarize_ops = nullptr,
        .langid_ops = nullptr,
        .vad_ops = nullptr,
    };
    return ops;
}

}  // namespace tvk::parakeet
