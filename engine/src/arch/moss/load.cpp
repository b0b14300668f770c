// MOSS models from GGUF files: keys, token lists and their checks, the
// instruction rendering test, the front end, the tensors and the packed
// gate/up projections.
#include <algorithm>
#include <cstdio>

#include "log.h"
#include "moss.h"
#include "arch/lm_audio.h"

namespace tvk::moss {
namespace {

// Turns a GGUF file into a MOSS model. The load function sets the family's fixed capabilities,
// reads the hyperparameters through read_hparams, which ends in validate, then compares the
// tokenizer with the decoder and hands bind_weights to the shared loader as a callback. Later
// steps build on what earlier ones checked: tensor shapes and the prompt's table lookups use the
// hparams without testing them again, so a new field needs its check in validate. A failed step
// ends the load with its status.
constexpr const char* kLabel = "moss";

bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// gguf_get_i32_array answers 0 for an absent key and 1 for a good read; any other result is
// reported as a type error. An empty array is refused separately, because a present key with
// nothing in it would still read as success.
taleverk_status required_list(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
    switch (gguf_get_i32_array(g, key, out)) {
        case 0: return load_error("moss: missing required KV %s", key);
        case 1: break;
        default: return load_error("moss: KV %s has wrong type (want i32 array)", key);
    }
    if (out.empty()) return load_error("moss: KV %s is an empty array", key);
    return TALEVERK_STATUS_OK;
}

// Runs after the keys are read, since it compares values from different groups. The order inside
// matters too: the positivity tests come before the remainders that divide by the same fields.
taleverk_status validate(const MossHParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.num_mel_bins}))
        return load_error("moss: encoder hparams must be positive");
    // The test above has already ruled out enc_n_heads of 0, which would make this remainder
    // undefined.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("moss: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (h.enc_activation != "gelu")
        return load_error("moss: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    // The merge size is tested first, so a 0 or negative value fails even when the product happens
    // to match. With dec_hidden 1024 and a merge of 4, the adaptor input must be 4096. The later
    // test against enc_d_model uses the same merge size, so together the two accept a file only
    // when encoder and decoder widths are equal.
    if (h.audio_merge_size <= 0 || h.adaptor_input_dim != h.dec_hidden * h.audio_merge_size)
        return load_error("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", h.adaptor_input_dim,
                          h.dec_hidden, h.audio_merge_size);
    if (!all_positive({h.dec_hidden, h.dec_n_layers, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim,
                       h.dec_intermediate}))
        return load_error("moss: decoder hparams must be positive");
    // Here dec_n_kv_heads is the divisor and is known to be positive. 16 heads with 8 key/value
    // heads pass, each key/value head serving two query heads; 16 with 6 fail.
    if (h.dec_n_heads % h.dec_n_kv_heads != 0)
        return load_error("moss: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
    // Both names stand for the same function, x * sigmoid(x), so they need no separate handling.
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish")
        return load_error("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    if (h.fe.type != "mel") return load_error("moss: unsupported frontend type \"%s\"", h.fe.type.c_str());
    // bind_weights looks up no separate output matrix: token_embd serves as both the embedding and
    // the output head. An untied file would need another tensor and a graph that uses it.
    if (!h.tie_word_embeddings)
        return load_error("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The adaptor reads merged encoder frames: its input is also enc_d_model * merge wide.
    if (h.adaptor_input_dim != h.enc_d_model * h.audio_merge_size)
        return load_error("moss: adaptor_input_dim (%d) != enc_d_model (%d) * merge (%d)", h.adaptor_input_dim,
                          h.enc_d_model, h.audio_merge_size);
    // The encoder input is shaped by num_mel_bins and filled from the front end.
    if (h.fe.num_mels != h.num_mel_bins)
        return load_error("moss: stt.frontend.num_mels (%d) != stt.moss.encoder.num_mel_bins (%d)", h.fe.num_mels,
                          h.num_mel_bins);
    // Every id the prompt embeds must be a row of the embedding.
    const std::pair<const char*, const std::vector<int32_t>*> lists[] = {
        {"stt.moss.prompt_prefix_tokens", &h.prompt_prefix_tokens},
        {"stt.moss.prompt_suffix_tokens", &h.prompt_suffix_tokens},
        {"stt.moss.digit_tokens", &h.digit_tokens},
        {"stt.moss.prompt_instruction_head_tokens", &h.instruction_head_tokens},
        {"stt.moss.prompt_instruction_tail_tokens", &h.instruction_tail_tokens},
    };
    // Valid ids run from 0 to vocab_size - 1. The two instruction lists may be empty, in which
    // case they pass without a comparison. The prefix list cannot be empty by now, so a vocab_size
    // of 0 is caught here as well.
    for (const auto& [key, list] : lists)
        for (int32_t id : *list)
            if (id < 0 || id >= h.vocab_size)
                return load_error("moss: %s holds %d, outside the vocabulary (vocab_size %d)", key, id, h.vocab_size);
    // build_prompt writes this id once per audio position, so it has to be a valid row just like
    // the listed prompt tokens.
    if (h.audio_token_id < 0 || h.audio_token_id >= h.vocab_size)
        return load_error("moss: stt.moss.audio_token_id (%d) is outside the vocabulary (vocab_size %d)",
                          h.audio_token_id, h.vocab_size);
    // The encoder's first convolution reads the front end's mel rows.
    if (taleverk_status st = check_sizes(kLabel, {size_equal("stt.frontend.num_mels", h.fe.num_mels,
                                                             "stt.moss.encoder.num_mel_bins", h.num_mel_bins)}))
        return st;
    return check_decoder_sizes(kLabel, "stt.moss.decoder.", {h.dec_n_layers, h.dec_hidden, h.dec_n_heads,
                                                             h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate});
}

// These values belong to the family and are not read from the file. load calls this before reading
// any key-value.
void set_fixed_capabilities(MossModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_SEGMENT;
    m.capabilities.supports_translate = 0;
    m.capabilities.supports_language_detect = 0;
    m.capabilities.supports_streaming = 0;
    m.set_feature(3);
    m.set_feature(TALEVERK_FEATURE_DIARIZATION);
    m.set_languages({});
}

// Bit 7 only when the instruction's rendering reproduces the file's suffix.
void vocabulary_test(MossModel& m) {
    const MossHParams& h = m.hparams;
    // Cleared first so that the early returns below leave the feature off, whatever had been set
    // before.
    m.features &= ~(uint64_t{1} << TALEVERK_FEATURE_VOCABULARY);
    // read_hparams empties the instruction when either of its token lists is unusable, so this
    // also covers files without those lists.
    if (h.prompt_instruction.empty() || !m.vocab.can_encode()) return;
    std::vector<int32_t> text;
    // A failed encode costs the model this feature but does not fail the load.
    if (encode(m.vocab, h.prompt_instruction, text) != 0) return;
    // The same order as in vocabulary_suffix, without the terms. If that order changes there, it
    // must change here, or this test no longer vouches for what a run will send.
    std::vector<int32_t> r = h.instruction_head_tokens;
    r.insert(r.end(), text.begin(), text.end());
    r.insert(r.end(), h.instruction_tail_tokens.begin(), h.instruction_tail_tokens.end());
    // The ids must match one for one. A head of {1, 2}, an instruction encoding to {7, 8} and a
    // tail of {3} need a stored suffix of {1, 2, 7, 8, 3}. A tokenizer that splits the instruction
    // differently would feed the decoder other ids than the file's own prompt.
    if (r == h.prompt_suffix_tokens) m.set_feature(TALEVERK_FEATURE_VOCABULARY);
}

// Leaves budget.valid false when a needed value is not positive. The sample rate is a divisor
// below, so it must not be 0.
void fill_budget(MossModel& m) {
    const MossHParams& h = m.hparams;
    if (h.max_position_embeddings <= 0 || h.fe.hop_length <= 0 || h.fe.sample_rate <= 0) return;
    m.budget.valid = true;
    m.budget.n_ctx_max = h.max_position_embeddings;
    // Counts the fixed tokens around the audio. Time marker digits and vocabulary terms vary with
    // the run and are not included.
    m.budget.prompt_overhead = int32_t(h.prompt_prefix_tokens.size() + h.prompt_suffix_tokens.size());
    m.budget.reserved_output = 256;
    // One audio position spans 2 * hop * merge samples. With a hop of 160, a merge of 4 and 16000
    // Hz that is 1280 samples, or 80 ms. The leading 2.0 keeps the whole product in floating
    // point.
    m.budget.ms_per_audio_token = 2.0 * h.fe.hop_length * h.audio_merge_size * 1000.0 / h.fe.sample_rate;
    // Counts elements, not bytes: the factor 2 is for keys plus values. A head_dim of 128, 8
    // key/value heads and 28 layers give 2 * 128 * 8 * 28 = 57344 per token. The casts make the
    // multiplication 64 bits wide.
    m.budget.kv_elements_per_token =
        2ull * uint64_t(h.dec_head_dim) * uint64_t(h.dec_n_kv_heads) * uint64_t(h.dec_n_layers);
}

}  // namespace

// The body runs before the members and the EncoderModel base are destroyed, so the packed
// projections and the front end go while the rest of the model still exists. The front end may
// never have been created; reset on an empty optional does nothing.
MossModel::~MossModel() {
    causal_lm::free_packed_weights(packed_gate_up);
    frontend.reset();
}

taleverk_status read_hparams(const gguf_context* g, MossHParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Set here again so that a reused h does not carry over false from an earlier read.
    h.tie_word_embeddings = h.enable_time_marker = true;
    // Pairs each key with the field it fills. A new scalar hparam needs a field in MossHParams and
    // a row here, and a test in validate if shapes or indices depend on it.
    if (taleverk_status st = read_keys<MossHParams>(g, h, kLabel, {
        {"stt.moss.encoder.n_layers", &MossHParams::enc_n_layers},
        {"stt.moss.encoder.d_model", &MossHParams::enc_d_model},
        {"stt.moss.encoder.n_heads", &MossHParams::enc_n_heads},
        {"stt.moss.encoder.ffn_dim", &MossHParams::enc_ffn_dim},
        {"stt.moss.encoder.num_mel_bins", &MossHParams::num_mel_bins},
        {"stt.moss.encoder.max_source_positions", &MossHParams::max_source_positions},
        {"stt.moss.encoder.activation", &MossHParams::enc_activation},
        {"stt.moss.adaptor.input_dim", &MossHParams::adaptor_input_dim},
        {"stt.moss.audio_merge_size", &MossHParams::audio_merge_size},
        {"stt.moss.decoder.n_layers", &MossHParams::dec_n_layers},
        {"stt.moss.decoder.hidden_size", &MossHParams::dec_hidden},
        {"stt.moss.decoder.intermediate_size", &MossHParams::dec_intermediate},
        {"stt.moss.decoder.n_heads", &MossHParams::dec_n_heads},
        {"stt.moss.decoder.n_kv_heads", &MossHParams::dec_n_kv_heads},
        {"stt.moss.decoder.head_dim", &MossHParams::dec_head_dim},
        {"stt.moss.decoder.hidden_act", &MossHParams::dec_hidden_act},
        {"stt.moss.decoder.rms_norm_eps", &MossHParams::rms_norm_eps},
        {"stt.moss.decoder.rope_theta", &MossHParams::rope_theta},
        {"stt.moss.decoder.max_position_embeddings", &MossHParams::max_position_embeddings},
        {"stt.moss.decoder.tie_word_embeddings", &MossHParams::tie_word_embeddings},
        {"stt.moss.decoder.vocab_size", &MossHParams::vocab_size},
        {"stt.moss.audio_token_id", &MossHParams::audio_token_id},
        {"stt.moss.audio_tokens_per_second", &MossHParams::audio_tokens_per_second},
        {"stt.moss.time_marker_every_seconds", &MossHParams::time_marker_every_seconds},
        {"stt.moss.enable_time_marker", &MossHParams::enable_time_marker},
    }))
        return st;
    if (taleverk_status st = required_list(g, "stt.moss.prompt_prefix_tokens", h.prompt_prefix_tokens)) return st;
    if (taleverk_status st = required_list(g, "stt.moss.prompt_suffix_tokens", h.prompt_suffix_tokens)) return st;
    if (taleverk_status st = required_list(g, "stt.moss.digit_tokens", h.digit_tokens)) return st;
    // The position in the list is the digit itself: build_prompt looks up the character '7' as
    // entry 7. Fewer than ten entries would let that index run past the end.
    if (h.digit_tokens.size() != 10)
        return load_error("moss: stt.moss.digit_tokens must have 10 entries, got %zu", h.digit_tokens.size());
    if (taleverk_status st = gguf_get_optional_str(g, "stt.moss.prompt_instruction", kLabel, "", h.prompt_instruction))
        return st;
    // The instruction and its two lists go together: without both lists there is none.
    if (gguf_get_i32_array(g, "stt.moss.prompt_instruction_head_tokens", h.instruction_head_tokens) != 1 ||
        gguf_get_i32_array(g, "stt.moss.prompt_instruction_tail_tokens", h.instruction_tail_tokens) != 1) {
        // One of the lists may have been filled before the other failed, so all three are cleared
        // together. A list of the wrong type also ends up here and is not a load error; the model
        // then runs with its stored suffix.
        h.prompt_instruction.clear();
        h.instruction_head_tokens.clear();
        h.instruction_tail_tokens.clear();
    }
    if (taleverk_status st = read_mel_keys(g, kLabel, false, h.fe)) return st;
    // These three keys are optional. The slot is zeroed first, so an absent key reads as 0, and
    // the result 2, a wrong type, is the one that fails the load.
    for (const auto& [key, slot] : {std::pair{"stt.frontend.chunk_length", &h.chunk_length},
                                    std::pair{"stt.frontend.n_samples", &h.n_samples},
                                    std::pair{"stt.frontend.nb_max_frames", &h.nb_max_frames}}) {
        *slot = 0;
        if (gguf_try_get_u32(g, key, *slot) == 2) return load_error("moss: \"%s\" has wrong type", key);
    }
    // Has to come last, because it compares front end keys, token lists and layer sizes with one
    // another.
    return validate(h);
}

taleverk_status bind_weights(ggml_context* ctx, const MossHParams& h, MossWeights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t d = h.enc_d_model, f = h.enc_ffn_dim, m = h.num_mel_bins, P = h.max_source_positions;
    // The attention widths come from head count times head_dim and need not equal the hidden size:
    // 16 heads of 128 give q = 2048 even when hs is 1024. The cast widens before multiplying.
    const int64_t hs = h.dec_hidden, i = h.dec_intermediate, q = int64_t(h.dec_n_heads) * h.dec_head_dim,
                  kv = int64_t(h.dec_n_kv_heads) * h.dec_head_dim;
    const std::vector<ggml_type>&F32 = kWeightF32, &C = kWeightConv, &M = kWeightMatrix;
    TensorBinder b{ctx, "", kLabel};
    // Shapes follow ggml's order, fastest dimension first: kernel width 3, then input channels,
    // then output channels. The binder remembers a failure in b.ok, so the calls need no test of
    // their own.
    b(w.conv0_w, "enc.conv.0.weight", C, {3, m, d});
    b(w.conv0_b, "enc.conv.0.bias", F32, {d});
    b(w.conv1_w, "enc.conv.1.weight", C, {3, d, d});
    b(w.conv1_b, "enc.conv.1.bias", F32, {d});
    b(w.pos_emb, "enc.pos_emb.weight", F32, {d, P});
    b(w.final_norm_w, "enc.final_norm.weight", F32, {d});
    b(w.final_norm_b, "enc.final_norm.bias", F32, {d});
    bind_audio_encoder_layers(b, w.enc, h.enc_n_layers, d, f);
    b(w.fc1_w, "adaptor.fc1.weight", M, {h.adaptor_input_dim, hs});
    b(w.fc1_b, "adaptor.fc1.bias", F32, {hs});
    b(w.fc2_w, "adaptor.fc2.weight", M, {hs, hs});
    b(w.fc2_b, "adaptor.fc2.bias", F32, {hs});
    b(w.norm_out_w, "adaptor.norm_out.weight", F32, {hs});
    b(w.norm_out_b, "adaptor.norm_out.bias", F32, {hs});
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Fetched directly instead of through the binder, so no list of accepted types applies here,
    // and the presence and shape tests are written out by hand.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return load_error("moss: missing tensor \"dec.token_embd.weight\"");
    if (w.token_embd->ne[0] != hs || w.token_embd->ne[1] != h.vocab_size)
        return load_error("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                          static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                          static_cast<long long>(hs), static_cast<long long>(h.vocab_size));
    if (taleverk_status st = bind_decoder_layers(b, w.dec, h.dec_n_layers, hs, q, kv, i, h.dec_head_dim, true,
                                                 "moss: ffn gate/up dtype mismatch at layer %d"))
        return st;
    b(w.output_norm, "dec.output_norm.weight", F32, {hs});
    // The binder is used again after the first b.ok test, so its state must be read once more to
    // catch a bad output norm.
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<MossModel>(out, moss_ops(), ctx, "moss-transcribe-diarize");
    set_fixed_capabilities(*m);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    if (taleverk_status st = gguf_get_optional_str(g, "tokenizer.chat_template", kLabel, "", m->chat_template))
        return st;
    MossHParams& h = m->hparams;
    if (taleverk_status st = read_hparams(g, h)) return st;
    // Needs the tokenizer as well as the instruction lists, hence its place after read_hparams.
    vocabulary_test(*m);
    // validate bounded the prompt ids by vocab_size alone. Equality here makes that same bound
    // hold for ids the tokenizer produces, such as encoded vocabulary terms.
    if (m->vocab.n_pieces() != h.vocab_size)
        return load_error("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", m->vocab.n_pieces(), h.vocab_size);
    m->eos_id = m->vocab.eos_id;
    if (m->eos_id < 0) return load_error("moss: GGUF tokenizer has no eos_token_id");
    fill_budget(*m);
    // Overrides whatever the struct held, and must stay between read_hparams and the call below,
    // which receives h.fe.
    h.fe.global_log_mel_max = 1.5f;
    // The callback binds into m->weights using m->hparams, the same object h refers to, so changes
    // made to h above are visible to it.
    if (taleverk_status st =
            load_front_end_and_decoder(*m, ctx, params, h.fe, kLabel, h.dec_hidden, h.dec_intermediate,
                                       [&](ggml_context* c) { return bind_weights(c, m->hparams, m->weights); }))
        return st;
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moss
