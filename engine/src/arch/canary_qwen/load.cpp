// Canary-Qwen models from GGUF files: the keys and their checks, the chat
// pieces and the fixed prompt, Canary's encoder loading, the tied decoder,
// and the weights promoted to F32 for the CPU backend.
#include <algorithm>
#include <cstdio>

#include "arch/lm_audio.h"
#include "canary_qwen.h"
#include "graph_memory.h"
#include "log.h"
#include "weights.h"

namespace tvk::canary_qwen {
namespace {

// Turns a GGUF file into a model that is ready to run, with load as the driver and the other
// functions as its steps. The keys are read and checked first, then the tokenizer yields the fixed
// prompt ids, and only then are weights bound. The encoder half is loaded by Canary's code, which
// sees this family through a filled-in Canary record and two callbacks. The decoder half is bound
// afterwards from the same weight context. Promotion to F32 swaps tensor pointers inside the
// model, so it has to come before the gated layers are packed and before the decoder record copies
// those pointers.
constexpr const char* kLabel = "canary_qwen";
using H = CanaryQwenHParams;

// The encoder's keys in Canary's record: its encoder binding, graph and front end read them.
void fill_encoder_hparams(const H& q, canary::Hparams& h) {
    h.enc_n_layers = q.enc_n_layers;
    h.enc_d_model = q.enc_d_model;
    h.enc_n_heads = q.enc_n_heads;
    h.enc_d_ff = q.enc_d_ff;
    h.conv_kernel = q.enc_conv_kernel;
    h.subsampling_factor = q.subsampling_factor;
    h.subsampling_channels = q.subsampling_channels;
    h.pos_emb_max_len = q.pos_emb_max_len;
    h.encoder_decoder_proj = true;  // the perception projection
    // In Canary's record this field is the projection's output width, and bind_audio shapes
    // enc.proj with it. check requires it to equal dec_hidden, because the projected frames are
    // placed directly among the decoder's token embeddings.
    h.dec_d_model = q.perception_output_dim;
    h.num_mels = q.num_mels;
    h.sample_rate = q.sample_rate;
    h.n_fft = q.n_fft;
    h.win_length = q.win_length;
    h.hop_length = q.hop_length;
    h.pre_emphasis = q.pre_emphasis;
    h.f_min = q.f_min;
    h.f_max = q.f_max;
    h.pad_mode = q.pad_mode;
    h.fe_normalize = q.normalize;
}

// Rejects sizes that the graphs could not be built from, before any weight is loaded. It needs
// perception_output_dim to be settled already, so read_hparams calls it last.
taleverk_status check(const H& h) {
    // The test for a count below 1 comes first, so the remainder is never taken by zero. With 16
    // heads and 8 key-value heads, two query heads share each key-value head; 16 and 6 would be
    // refused.
    if (h.dec_n_kv_heads < 1 || h.dec_n_heads % h.dec_n_kv_heads != 0)
        return load_error("canary_qwen: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", h.dec_n_heads,
                          h.dec_n_kv_heads);
    // The product is formed in 64 bits so that large values from the file cannot overflow. For
    // example, 16 heads of 128 need a hidden size of exactly 2048.
    if (int64_t{h.dec_n_heads} * h.dec_head_dim != h.dec_hidden)
        return load_error("canary_qwen: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", h.dec_n_heads,
                          h.dec_head_dim, h.dec_hidden);
    if (h.perception_output_dim != h.dec_hidden)
        return load_error(
            "canary_qwen: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
            "stream",
            h.perception_output_dim, h.dec_hidden);
    if (h.audio_locator_id < 0) return load_error("canary_qwen: audio_locator_id must be >= 0");
    if (h.subsampling_factor != 8 || h.num_mels != 128)
        return load_error("canary_qwen: only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                          h.subsampling_factor, h.num_mels);
    if (taleverk_status st = check_mel_sizes(kLabel, h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length))
        return st;
    // A temporary Canary record lets the shared encoder check run on this family's values. The
    // model's own record is filled later, in load.
    canary::Hparams encoder;
    fill_encoder_hparams(h, encoder);
    if (taleverk_status st = canary::check_encoder_sizes(encoder, kLabel, "stt.canary_qwen.encoder.")) return st;
    return check_decoder_sizes(kLabel, "stt.canary_qwen.decoder.", {h.dec_n_layers, h.dec_hidden, h.dec_n_heads,
                                                                    h.dec_n_kv_heads, h.dec_head_dim,
                                                                    h.dec_intermediate});
}


// Passed to Canary's weight loading as the callback that fills the encoder slots. The binder
// gathers failures in its ok flag, so the result is tested once, after the projection tensors.
taleverk_status bind_audio(ggml_context* ctx, const canary::Hparams& h, canary::Weights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    TensorBinder b{ctx, "", kLabel};
    canary::bind_encoder(b, h, w);
    b(w.proj_w, "enc.proj.weight", kWeightMatrix, {h.enc_d_model, h.dec_d_model});
    b(w.proj_b, "enc.proj.bias", kWeightF32, {h.dec_d_model});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Each slot's tensor of type from replaced by an F32 copy in a new store
// on the primary backend.
taleverk_status promote_to_f32(const BackendSelection& sel, std::vector<ggml_tensor**> slots, ggml_type from,
                               const char* what, ContextPtr& out_ctx, BufferPtr& out_buffer) {
    // Slots that are null or hold another type drop out here, so callers can list every candidate
    // without checking the file's types. If none are left, no context or buffer is made and the
    // outputs stay untouched.
    std::erase_if(slots, [&](ggml_tensor** s) { return *s == nullptr || (*s)->type != from; });
    if (slots.empty() || sel.primary == nullptr) return TALEVERK_STATUS_OK;
    // This context has room for the tensor headers only, one per slot plus a little spare. The
    // data goes into the backend buffer allocated below.
    ContextPtr ctx(graph_context(ggml_tensor_overhead() * slots.size() + 256));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> made;
    for (ggml_tensor** slot : slots) {
        const ggml_tensor* src = *slot;
        // All four dimensions and the name are carried over, so a graph that uses the slot sees
        // the same tensor with another element type.
        ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, src->ne[0], src->ne[1], src->ne[2], src->ne[3]);
        if (t == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_set_name(t, ggml_get_name(src));
        made.push_back(t);
    }
    // One call places every tensor of the context, so all copies must have been created before it.
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), sel.primary));
    if (!buffer) {
        log(TALEVERK_LOG_ERROR, "canary_qwen: %s promotion buffer alloc failed", what);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Marks the buffer as holding weights, which the ggml scheduler takes into account when it
    // picks a backend for the operations that read them.
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // No slot has changed yet at this point. Without a converter the new context and buffer are
    // released on return, and the model goes on with its original tensors.
    const ggml_type_traits* traits = ggml_get_type_traits(from);
    if (traits == nullptr || traits->to_float == nullptr) {
        log(TALEVERK_LOG_WARN, "canary_qwen: no %s to_float trait \xE2\x80\x94 skipping %s promotion",
            ggml_type_name(from), what);
        return TALEVERK_STATUS_OK;
    }
    // Both host buffers are reused from tensor to tensor. An F16 or BF16 tensor of 1000 elements
    // is read as 2000 bytes and written back as 4000 bytes of floats.
    std::vector<char> raw;
    std::vector<float> full;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor* src = *slots[i];
        raw.resize(ggml_nbytes(src));
        full.resize(size_t(ggml_nelements(src)));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), full.data(), ggml_nelements(src));
        ggml_backend_tensor_set(made[i], full.data(), 0, full.size() * sizeof(float));
        *slots[i] = made[i];
    }
    // The slots now point into this store, so the caller's pointers must keep it for as long as
    // the slots are used. On the earlier returns the local owners free everything instead.
    out_ctx = std::move(ctx);
    out_buffer = std::move(buffer);
    log(TALEVERK_LOG_INFO, "canary_qwen: promoted %zu %s %s weights to F32", slots.size(), ggml_type_name(from), what);
    return TALEVERK_STATUS_OK;
}

// Canary promotes the F16 pointwise weights on the CPU; the depthwise ones go here.
void promote_depthwise(canary::CanaryModel& base) {
    // The callback receives the Canary base, and the cast holds because load passes a
    // CanaryQwenModel. The new store belongs to that derived record.
    auto& m = static_cast<CanaryQwenModel&>(base);
    std::vector<ggml_tensor**> slots;
    for (canary::EncoderBlock& b : m.weights.enc) slots.push_back(&b.w.dw_w);
    if (m.selection.primary_kind == kKindCpu)
        promote_to_f32(m.selection, slots, GGML_TYPE_F16, "conv", m.depthwise_ctx, m.depthwise_buffer);
}

// Covers the linear weights of both halves and the token table. It has to run after bind_decoder,
// which fills token_embd and dec, and before the gate and up weights are packed, so that packing
// sees the F32 copies.
taleverk_status promote_linear_bf16(CanaryQwenModel& m) {
    if (m.selection.primary_kind != kKindCpu) return TALEVERK_STATUS_OK;
    // Addresses of the slots are collected, not the tensors, because the promotion has to redirect
    // the model's own pointers. The pointers into dec stay valid only while that vector is not
    // resized.
    std::vector<ggml_tensor**> slots{&m.weights.pre.out_w};
    for (canary::EncoderBlock& b : m.weights.enc)
        for (ggml_tensor** s : {&b.w.ff1_up_w, &b.w.ff1_down_w, &b.w.q_w, &b.w.k_w, &b.w.v_w, &b.w.o_w, &b.w.pos_w,
                                &b.w.ff2_up_w, &b.w.ff2_down_w})
            slots.push_back(s);
    slots.push_back(&m.weights.proj_w);
    slots.push_back(&m.token_embd);
    for (causal_lm::GatedLayer& l : m.dec)
        for (ggml_tensor** s : {&l.w.wq, &l.w.wk, &l.w.wv, &l.w.wo, &l.gate, &l.up, &l.w.down}) slots.push_back(s);
    return promote_to_f32(m.selection, slots, GGML_TYPE_BF16, "linear", m.bf16_ctx, m.bf16_buffer);
}

// Needs weight_ctx, so it runs after the encoder's loading. No output matrix is bound here: the
// head is tied, and the token table serves for it too.
taleverk_status bind_decoder(CanaryQwenModel& m) {
    const H& h = m.qhp;
    TensorBinder b{m.weight_ctx.get(), "", kLabel};
    const int64_t hs = h.dec_hidden;
    b(m.token_embd, "dec.token_embd.weight", kWeightMatrix, {hs, h.dec_vocab_size});
    b(m.output_norm, "dec.output_norm.weight", kWeightF32, {hs});
    // Stops before the layers when the token table or the output norm could not be bound.
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    return causal_lm::bind_gated_layers(b, "dec.blocks.%d.", h.dec_n_layers,
                                        {hs, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate},
                                        m.dec, false);
}

// Called after read_hparams has accepted the values. A model without a position limit keeps
// budget.valid false and a zero ms_per_audio_token.
void derive_limits(CanaryQwenModel& m) {
    const H& h = m.qhp;
    m.capabilities.max_audio_ms = max_audio_ms(h);
    if (h.dec_max_pos > 0 && h.subsampling_factor > 0 && h.hop_length > 0 && h.sample_rate > 0) {
        m.budget.valid = true;
        m.budget.n_ctx_max = h.dec_max_pos;
        // These two reserves add up to the 288 positions that max_audio_ms subtracts, so a change
        // here has to be made there as well.
        m.budget.prompt_overhead = 32;
        m.budget.reserved_output = 256;
        // One audio token spans subsampling_factor hops. With a factor of 8, a hop of 160 and
        // 16000 samples per second, it stands for 80 ms.
        m.budget.ms_per_audio_token = double(h.subsampling_factor) * h.hop_length * 1000.0 / double(h.sample_rate);
        // The factor 2 counts keys and values. With 2 key-value heads of 128 over 28 layers, each
        // position takes 14336 elements.
        m.budget.kv_elements_per_token =
            2ull * uint64_t(h.dec_n_kv_heads) * uint64_t(h.dec_head_dim) * uint64_t(h.dec_n_layers);
    }
}

}  // namespace

// The packed weights have no owner that frees them by itself, unlike the promoted stores, which
// are held by smart pointers.
CanaryQwenModel::~CanaryQwenModel() { causal_lm::free_packed_weights(packed_gate_up); }

// The longest audio whose tokens still leave 288 positions for prompt and output; 0 when there is
// no such length or a value is missing. With 40960 positions and 80 ms per token, 40672 tokens
// remain, which gives 3253760 ms.
int64_t max_audio_ms(const H& h) {
    if (h.dec_max_pos <= 288 || h.subsampling_factor < 1 || h.hop_length < 1 || h.sample_rate < 1) return 0;
    // The cast on the first factor carries the whole product in 64 bits, and dividing last avoids
    // losing fractions of a millisecond per token.
    return int64_t(h.subsampling_factor) * (h.dec_max_pos - 288) * h.hop_length * 1000 / h.sample_rate;
}

taleverk_status read_hparams(const gguf_context* g, H& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st =
            read_keys<H>(g, h, kLabel,
                         {
                             {"stt.canary_qwen.encoder.n_layers", &H::enc_n_layers},
                             {"stt.canary_qwen.encoder.d_model", &H::enc_d_model},
                             {"stt.canary_qwen.encoder.n_heads", &H::enc_n_heads},
                             {"stt.canary_qwen.encoder.d_ff", &H::enc_d_ff},
                             {"stt.canary_qwen.encoder.conv_kernel", &H::enc_conv_kernel},
                             {"stt.canary_qwen.encoder.subsampling_factor", &H::subsampling_factor},
                             {"stt.canary_qwen.encoder.subsampling_channels", &H::subsampling_channels},
                             {"stt.canary_qwen.encoder.pos_emb_max_len", &H::pos_emb_max_len},
                         }))
        return st;
    // The width is kept aside because its fallback, dec_hidden, is known only after the decoder
    // keys below have been read.
    int32_t dim = -1;
    const bool has_dim = gguf_try_get_u32(g, "stt.canary_qwen.perception.output_dim", dim) == 1;
    // Only presence and type are tested here. A negative id is refused by check, and one beyond
    // the vocabulary by load.
    if (gguf_try_get_int(g, "stt.canary_qwen.perception.audio_locator_id", h.audio_locator_id) != 1)
        return load_error("canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id");
    h.tie_word_embeddings = true;
    if (taleverk_status st = read_keys<H>(g, h, kLabel,
                                          {
                                              {"stt.canary_qwen.decoder.n_layers", &H::dec_n_layers},
                                              {"stt.canary_qwen.decoder.hidden_size", &H::dec_hidden},
                                              {"stt.canary_qwen.decoder.intermediate_size", &H::dec_intermediate},
                                              {"stt.canary_qwen.decoder.n_heads", &H::dec_n_heads},
                                              {"stt.canary_qwen.decoder.n_kv_heads", &H::dec_n_kv_heads},
                                              {"stt.canary_qwen.decoder.head_dim", &H::dec_head_dim},
                                              {"stt.canary_qwen.decoder.max_position_embeddings", &H::dec_max_pos},
                                              {"stt.canary_qwen.decoder.vocab_size", &H::dec_vocab_size},
                                              {"stt.canary_qwen.decoder.rms_norm_eps", &H::rms_norm_eps},
                                              {"stt.canary_qwen.decoder.rope_theta", &H::rope_theta},
                                              {"stt.canary_qwen.decoder.tie_word_embeddings", &H::tie_word_embeddings},
                                              {"stt.frontend.sample_rate", &H::sample_rate},
                                              {"stt.frontend.num_mels", &H::num_mels},
                                              {"stt.frontend.n_fft", &H::n_fft},
                                              {"stt.frontend.win_length", &H::win_length},
                                              {"stt.frontend.hop_length", &H::hop_length},
                                              {"stt.frontend.pre_emphasis", &H::pre_emphasis},
                                              {"stt.frontend.f_min", &H::f_min},
                                              {"stt.frontend.f_max", &H::f_max},
                                              {"stt.frontend.pad_mode", &H::pad_mode},
                                              {"stt.frontend.normalize", &H::normalize},
                                          }))
        return st;
    h.perception_output_dim = has_dim ? dim : h.dec_hidden;
    return check(h);
}

// Looks each piece up as a whole token and stops at the first one missing, with the earlier ids
// already written. build_prompt_ids places the two markers by these ids and encodes only the plain
// text between them.
taleverk_status resolve_template_ids(const Tokenizer& tok, TemplateIds& out) {
    const std::pair<const char*, int32_t*> pieces[] = {{"<|im_start|>", &out.im_start},
                                                       {"<|im_end|>", &out.im_end},
                                                       {"user", &out.user},
                                                       {"assistant", &out.assistant}};
    for (const auto& [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) return load_error("canary_qwen: chat-template piece \"%s\" not in tokenizer", piece);
    }
    return TALEVERK_STATUS_OK;
}

// Builds the two fixed halves around the audio: the start marker with "user", a newline and the
// instruction, then the end marker, a newline, the start marker and "assistant" with a newline. It
// needs template_ids resolved first. The newlines and the space at the end of the instruction are
// part of the tokenized text.
taleverk_status build_prompt_ids(CanaryQwenModel& m) {
    if (!m.vocab.can_encode())
        return load_error(
            "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
    const TemplateIds& t = m.template_ids;
    std::vector<int32_t> part;
    if (taleverk_status st = encode(m.vocab, "user\nTranscribe the following: ", part)) {
        log(TALEVERK_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    m.prefix_ids = {t.im_start};
    m.prefix_ids.insert(m.prefix_ids.end(), part.begin(), part.end());
    m.suffix_ids = {t.im_end};
    if (taleverk_status st = encode(m.vocab, "\n", part)) return st;
    m.suffix_ids.insert(m.suffix_ids.end(), part.begin(), part.end());
    m.suffix_ids.push_back(t.im_start);
    if (taleverk_status st = encode(m.vocab, "assistant\n", part)) return st;
    m.suffix_ids.insert(m.suffix_ids.end(), part.begin(), part.end());
    return TALEVERK_STATUS_OK;
}

// With 9 prefix ids, 125 audio tokens and 5 suffix ids, the result has 139 ids and the audio fills
// positions 9 to 133. The locator ids only hold the places that the audio embeddings take in the
// prefill. A negative n_audio counts as 0.
std::vector<int32_t> prompt_for(const CanaryQwenModel& m, int32_t n_audio) {
    std::vector<int32_t> ids = m.prefix_ids;
    ids.insert(ids.end(), size_t(std::max(n_audio, 0)), m.qhp.audio_locator_id);
    ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return ids;
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new CanaryQwenModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &canary_qwen_ops();
    m->tag = kLabel;
    m->variant = ctx.variant.empty() ? "canary-qwen-2.5b" : ctx.variant;
    m->backend_name.clear();
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->capabilities.supports_translate = 0;
    m->features |= 8;
    m->set_languages({});
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    H& h = m->qhp;
    if (taleverk_status st = read_hparams(g, h)) return st;
    derive_limits(*m);
    // The vocabulary has been filled by read_encoder_model_kvs, which therefore has to come before
    // this.
    h.n_vocab = m->vocab.n_pieces();
    h.bos_id = m->vocab.bos_id;
    h.eos_id = m->vocab.eos_id;
    // Generated ids are chosen from dec_vocab_size logits and then decoded by the tokenizer, so
    // the two sizes must agree.
    if (h.n_vocab != h.dec_vocab_size)
        return load_error("canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_vocab, h.dec_vocab_size);
    // Generation recognises its end by this id, and the transcript drops it from the tail.
    if (h.eos_id < 0) return load_error("canary_qwen: GGUF tokenizer has no eos_token_id");
    // The prompt embeds the locator id: it must be a row of the token table.
    if (h.audio_locator_id >= h.dec_vocab_size)
        return load_error(
            "canary_qwen: stt.canary_qwen.perception.audio_locator_id (%d) is outside the vocabulary "
            "(vocab_size %d)",
            h.audio_locator_id, h.dec_vocab_size);
    if (taleverk_status st = resolve_template_ids(m->vocab, m->template_ids)) return st;
    if (taleverk_status st = build_prompt_ids(*m)) return st;
    // Must come before the weights are loaded, since the encoder binding takes its shapes from
    // this record.
    fill_encoder_hparams(h, m->hparams);
    if (taleverk_status st = canary::load_frontend_and_weights(*m, ctx, params, &bind_audio, &promote_depthwise))
        return st;
    // The shared encoder graph's "enc.native" is the last block's output (and
    // the encoder's final output), written swapped as [T_enc, D]: a row of
    // T_enc frames per feature. Its "enc.final" is the perception projection.
    const int32_t n = h.enc_n_layers;
    // With 32 layers the named blocks are 0, 16 and 31. With a single layer n / 2 is 0, and -1 is
    // passed so that block 0 is not also named as the middle one.
    m->encoder_dumps = canary::encoder_dump_table(
        n, "frontend.mel.norm",
        {{0, "encoder.block0"}, {n / 2 >= 1 ? n / 2 : -1, "encoder.block_mid"}, {n - 1, "encoder.block_last"}},
        {{"enc.native", "enc.final", "encoder.final", true},
         {"enc.final", "perception.proj.out", "perception.proj.out"}});
    // Canary's front end normalises per feature; this file names its own.
    MelFrontendConfig cfg = m->frontend->config();
    // cfg is a copy, which matters because emplace destroys the front end it was taken from before
    // building the new one.
    cfg.normalize = h.normalize;
    m->frontend.emplace(std::move(cfg));
    if (taleverk_status st = bind_decoder(*m)) return st;
    if (taleverk_status st = promote_linear_bf16(*m)) return st;
    if (taleverk_status st = causal_lm::pack_gated_layers(m->backend, h.dec_hidden, h.dec_intermediate, m->dec,
                                                          m->packed_gate_up, kLabel))
        return st;
    causal_lm::BlockHparams bh;
    bh.n_head = h.dec_n_heads;
    bh.n_head_kv = h.dec_n_kv_heads;
    bh.head_dim = h.dec_head_dim;
    bh.rope_n_ctx_orig = h.dec_max_pos;
    bh.rms_eps = h.rms_norm_eps;
    bh.rope_freq_base = h.rope_theta;
    // The record copies the token_embd and output_norm pointers, so it is made after promotion;
    // made earlier, it would keep the BF16 table. It also holds the address of dec, which ties it
    // to this model object.
    m->decoder = {m->token_embd, m->output_norm, &m->dec, bh, h.dec_hidden, kLabel};
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::canary_qwen
