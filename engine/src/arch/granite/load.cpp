// Granite Speech models from GGUF files: the keys and their checks, the
// special pieces, capabilities and context plan, the front end, the weight
// binding, the folded batch norms and the packed gate/up weights.
#include <algorithm>
#include <cstdio>
#include <set>

#include "arch/granite_common.h"
#include "arch/lm_audio.h"
#include "debug.h"
#include "granite.h"
#include "log.h"
#include "weights.h"

namespace tvk::granite {
namespace {

// Builds a ready GraniteModel from an open GGUF file in one pass through load. Capabilities,
// languages and the vocabulary come first; then read_all fills the hyperparameters and mel keys
// and ends in check_hparams, which vets the sizes that later steps multiply and divide by. Only
// after that are tensors bound by name and shape, the gate/up pairs packed and the decoder
// description filled in with pointers into the model. The steps depend on that order, and the
// first one that fails ends the load with its status.
constexpr const char* kLabel = "granite";
using H = GraniteHParams;

// The format must hold exactly one int conversion: "dec.blocks.%d." with 7 gives "dec.blocks.7.".
// snprintf cuts a result at 127 characters, so a tensor prefix has to stay well below that.
std::string indexed(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Stops at the first broken rule. Positive checks stand ahead of the remainder tests that use the
// same fields, so a head count of 0 gives an error and not a division by zero; keep that order
// when adding rules.
taleverk_status check_hparams(const H& h, const MelKeys& fe) {
    // One comparison on the smallest value covers the whole list, and a field still at its default
    // of 0 fails as well.
    if (std::min({h.enc_n_layers, h.enc_hidden, h.enc_n_heads, h.enc_head_dim, h.enc_input_dim, h.enc_output_dim,
                  h.feedforward_mult, h.conv_kernel_size, h.conv_expansion, h.enc_max_pos_emb, h.context_size}) < 1)
        return load_error("granite: encoder hparams must be positive");
    // bind_weights sizes attention by heads * head_dim and the rest of the block by hidden, so the
    // two must agree: 8 heads of 128 need a hidden size of 1024.
    if (h.enc_n_heads * h.enc_head_dim != h.enc_hidden)
        return load_error("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads,
                          h.enc_head_dim, h.enc_hidden);
    // The blocks are bound with enc_max_pos_emb as their position size, so an attention block may
    // be as long as that but not longer.
    if (h.context_size > h.enc_max_pos_emb)
        return load_error("granite: context_size (%d) > max_pos_emb (%d)", h.context_size, h.enc_max_pos_emb);
    if (taleverk_status st =
            check_sizes(kLabel, {size_conv_kernel("stt.granite.encoder.conv_kernel_size", h.conv_kernel_size)}))
        return st;
    // The 1 stands for the encoder's final output, to which one state per listed layer is joined.
    // With hidden 1024 and one entry the projector must expect 1024 * (1 + 1) = 2048; with an
    // empty list, 1024.
    const int32_t n_cat = int32_t(h.cat_hidden_layers.size()), want = h.enc_hidden * (1 + n_cat);
    if (h.prj_encoder_hidden != want)
        return load_error("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * "
                          "(1 + %d) = %d",
                          h.prj_encoder_hidden, h.enc_hidden, n_cat, want);
    // The unsigned casts fold two tests into one: -1 becomes 4294967295 and fails the upper bound
    // too. A 0 passes here and is caught by the loop below.
    for (int32_t e : h.cat_hidden_layers)
        if (uint32_t(e) >= uint32_t(h.enc_n_layers))
            return load_error("granite: cat_hidden_layers entry %d out of range [0, %d)", e, h.enc_n_layers);
    // An entry names the number of blocks after which a state is kept: 0
    // or a repeat would leave the concatenation narrower than the projector.
    std::set<int32_t> seen;
    // insert().second is false for a value already in the set, so {3, 3} fails at its second
    // entry. The order of entries is not checked: {5, 3} passes.
    for (int32_t e : h.cat_hidden_layers)
        if (e == 0 || !seen.insert(e).second)
            return load_error("granite: cat_hidden_layers entry %d is 0 or repeated; each must name a distinct block "
                              "count in [1, %d)",
                              e, h.enc_n_layers);
    if (std::min({h.prj_n_layers, h.prj_hidden, h.prj_intermediate, h.prj_n_heads}) < 1)
        return load_error("granite: projector hparams must be positive");
    if (h.prj_hidden % h.prj_n_heads != 0)
        return load_error("granite: projector hidden (%d) not divisible by n_heads (%d)", h.prj_hidden, h.prj_n_heads);
    if (h.prj_hidden_act != "gelu")
        return load_error("granite: unsupported projector hidden_act \"%s\" (only gelu)", h.prj_hidden_act.c_str());
    if (h.prj_position_embedding_type != "absolute")
        return load_error("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                          h.prj_position_embedding_type.c_str());
    if (std::min({h.dec_n_layers, h.dec_hidden, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim,
                  h.dec_intermediate}) < 1)
        return load_error("granite: decoder hparams must be positive");
    // Key/value heads are shared between equal groups of query heads: 32 heads over 8 leaves 4 per
    // group, while 32 over 5 has no even split.
    if (h.dec_n_heads % h.dec_n_kv_heads != 0)
        return load_error("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                          h.dec_n_kv_heads);
    // Makes the query width in bind_weights equal to the decoder's hidden width.
    if (h.dec_n_heads * h.dec_head_dim != h.dec_hidden)
        return load_error("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.dec_n_heads, h.dec_head_dim,
                          h.dec_hidden);
    // Both names denote the same activation function, so either spelling is accepted.
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish")
        return load_error("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    if (taleverk_status st = check_decoder_sizes(kLabel, "stt.granite.decoder.",
                                                 {h.dec_n_layers, h.dec_hidden, h.dec_n_heads, h.dec_n_kv_heads,
                                                  h.dec_head_dim, h.dec_intermediate}))
        return st;
    // Written as !(x > 0) because comparisons with NaN are false: a NaN multiplier fails here,
    // while a test for x <= 0 would let it through.
    if (!(h.embedding_multiplier > 0) || !(h.logits_scaling > 0) || !(h.attention_multiplier > 0) ||
        !(h.residual_multiplier > 0))
        return load_error("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                          double(h.embedding_multiplier), double(h.logits_scaling), double(h.attention_multiplier),
                          double(h.residual_multiplier));
    if (fe.type != "mel") return load_error("granite: unsupported frontend type \"%s\"", fe.type.c_str());
    if (fe.normalize != "per_utterance")
        return load_error("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                          fe.normalize.c_str());
    // read_all has already put "htk" in place of an absent key, so this rejects only a different
    // value stated in the file.
    if (fe.mel_norm != "htk")
        return load_error("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", fe.mel_norm.c_str());
    // The projector tiles its three learned queries over each window of
    // window_size encoder frames, window_size / downsample_rate of them.
    if (taleverk_status st = check_sizes(kLabel, {size_at_least("stt.granite.window_size", h.window_size)})) return st;
    // Integer division: a window of 15 at rate 5 gives 3 queries, and so does 16. A window shorter
    // than the rate gives 0, which the next test refuses.
    const int32_t q = h.queries();
    if (q < 3)
        return load_error("granite: window_size %d / downsample_rate %d leaves %d queries per window; the projector "
                          "needs at least its 3 learned queries",
                          h.window_size, h.downsample_rate, q);
    // The learned queries are repeated whole. A window of 30 at rate 5 needs 6, two full copies; a
    // window of 20 needs 4, which cannot be tiled.
    if (q % 3 != 0)
        return load_error("granite: %d queries per window (window_size %d / downsample_rate %d) is not a multiple of "
                          "the projector's 3 learned queries",
                          q, h.window_size, h.downsample_rate);
    return TALEVERK_STATUS_OK;
}

// Shared by load and read_hparams, so both apply the same checks. On failure h may be partly
// filled and must not be used.
taleverk_status read_all(const gguf_context* g, H& h, MelKeys& fe) {
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    if (taleverk_status st = granite_common::read_encoder_keys(g, h, kLabel, e)) return st;
    // The temporary strings behind c_str() live until the full expression ends, which covers the
    // call. Moving this table into a variable of its own would leave its key pointers dangling.
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{(e + "feedforward_mult").c_str(), &H::feedforward_mult},
                                        {(e + "conv_kernel_size").c_str(), &H::conv_kernel_size},
                                        {(e + "conv_expansion").c_str(), &H::conv_expansion},
                                        {(e + "max_pos_emb").c_str(), &H::enc_max_pos_emb},
                                        {(e + "context_size").c_str(), &H::context_size}}))
        return st;
    // Emptied first so that a struct used for a second read does not carry over old entries.
    h.cat_hidden_layers.clear();
    // Only result 2 is treated as an error here; whatever list results otherwise is judged by
    // check_hparams.
    if (gguf_get_i32_array(g, (e + "cat_hidden_layers").c_str(), h.cat_hidden_layers) == 2)
        return load_error("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    // The suffixes are not uniform between the sections: the projector width is stored under
    // "hidden", the decoder width under "hidden_size". Fields of int, float, bool and string type
    // share the table through member pointers.
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{(p + "n_layers").c_str(), &H::prj_n_layers},
                                        {(p + "hidden").c_str(), &H::prj_hidden},
                                        {(p + "intermediate").c_str(), &H::prj_intermediate},
                                        {(p + "n_heads").c_str(), &H::prj_n_heads},
                                        {(p + "encoder_hidden_size").c_str(), &H::prj_encoder_hidden},
                                        {(p + "cross_attn_frequency").c_str(), &H::prj_cross_attn_frequency},
                                        {(p + "hidden_act").c_str(), &H::prj_hidden_act},
                                        {(p + "layer_norm_eps").c_str(), &H::prj_layer_norm_eps},
                                        {(p + "max_pos_emb").c_str(), &H::prj_max_pos_emb},
                                        {(p + "position_embedding_type").c_str(), &H::prj_position_embedding_type},
                                        {(d + "n_layers").c_str(), &H::dec_n_layers},
                                        {(d + "hidden_size").c_str(), &H::dec_hidden},
                                        {(d + "intermediate_size").c_str(), &H::dec_intermediate},
                                        {(d + "n_heads").c_str(), &H::dec_n_heads},
                                        {(d + "n_kv_heads").c_str(), &H::dec_n_kv_heads},
                                        {(d + "head_dim").c_str(), &H::dec_head_dim},
                                        {(d + "hidden_act").c_str(), &H::dec_hidden_act},
                                        {(d + "rms_norm_eps").c_str(), &H::rms_norm_eps},
                                        {(d + "rope_theta").c_str(), &H::rope_theta},
                                        {(d + "max_position_embeddings").c_str(), &H::dec_max_pos},
                                        {(d + "tie_word_embeddings").c_str(), &H::tie_word_embeddings},
                                        {(d + "vocab_size").c_str(), &H::dec_vocab_size},
                                        {(d + "embedding_multiplier").c_str(), &H::embedding_multiplier},
                                        {(d + "logits_scaling").c_str(), &H::logits_scaling},
                                        {(d + "attention_multiplier").c_str(), &H::attention_multiplier},
                                        {(d + "residual_multiplier").c_str(), &H::residual_multiplier},
                                        {"stt.granite.audio_token_id", &H::audio_token_id},
                                        {"stt.granite.downsample_rate", &H::downsample_rate},
                                        {"stt.granite.window_size", &H::window_size}}))
        return st;
    if (taleverk_status st = read_mel_keys(g, kLabel, false, fe)) return st;
    // Has to come after read_mel_keys, so that this default replaces whatever value that call
    // left, and before check_hparams, which accepts nothing but "htk".
    if (gguf_find_key(g, "stt.frontend.mel_norm") < 0) fe.mel_norm = "htk";
    return check_hparams(h, fe);
}

// Looks up tensors by name and states the shape and kind expected of them. Shapes are in ggml
// order, fastest dimension first, so a linear weight is {inputs, outputs}. Failure travels in
// bind.ok: the block loops do not run while it is false, and the last line turns it into the
// status.
taleverk_status bind_weights(ggml_context* ctx, const H& hp, GraniteWeights& w) {
    const auto &kF32 = kWeightF32, &kMatrix = kWeightMatrix;
    // The products are formed in 64 bits, since each has an int64_t operand. For 32 decoder heads
    // of 128 with 8 key/value heads, qd is 4096 and kd is 1024.
    const int64_t D = hp.enc_hidden, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim, F = D * hp.feedforward_mult,
                  E = D * hp.conv_expansion, K = hp.conv_kernel_size, ph = hp.prj_hidden, pi = hp.prj_intermediate,
                  pe = hp.prj_encoder_hidden, dh = hp.dec_hidden, di = hp.dec_intermediate, V = hp.dec_vocab_size,
                  qd = int64_t(hp.dec_n_heads) * hp.dec_head_dim, kd = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim;
    TensorBinder bind{ctx, "", kLabel};
    granite_conformer::bind_encoder_heads(bind, hp.enc_input_dim, D, hp.enc_output_dim, w.input_w, w.input_b, w.ctc_w,
                                          w.ctc_b, w.bypass_w, w.bypass_b);
    // The guard keeps an earlier failure: without it the result of bind_blocks would overwrite a
    // false bind.ok.
    if (bind.ok)
        bind.ok = granite_conformer::bind_blocks(ctx, kLabel, hp.enc_n_layers, {".up", ".down", '.', "norm_post", true},
                                                 {D, F, A, hp.enc_head_dim, hp.enc_max_pos_emb, E, K}, w.blocks,
                                                 w.batch_norms);
    // The 3 is fixed by the architecture code, not read from a key, and is the same 3 that
    // check_hparams requires the queries per window to be a multiple of.
    bind(w.query, "proj.query", kMatrix, {ph, 3, 1});
    bind(w.linear_w, "proj.linear.weight", kMatrix, {ph, dh});
    bind(w.linear_b, "proj.linear.bias", kF32, {dh});
    bind(w.final_norm_w, "proj.qformer.final_norm.weight", kF32, {ph});
    bind(w.final_norm_b, "proj.qformer.final_norm.bias", kF32, {ph});
    // The clamp matters because a negative count converted to size_t would ask for a huge vector.
    // Fresh elements start with null tensor pointers.
    w.qformer.assign(size_t(std::max(hp.prj_n_layers, 0)), {});
    for (int b = 0; b < hp.prj_n_layers && bind.ok; ++b) {
        QFormerBlock& Q = w.qformer[size_t(b)];
        // This binder carries the block's prefix, so the names below are relative: "self_attn.q"
        // in block 0 becomes "proj.qformer.blocks.0.self_attn.q.weight".
        TensorBinder blk{ctx, indexed("proj.qformer.blocks.%d.", b), kLabel};
        // A bias has one value per output, hence its length is out and not in.
        auto linear = [&](const char* n, ggml_tensor*& wt, ggml_tensor*& bias, int64_t in, int64_t out) {
            blk(wt, (std::string(n) + ".weight").c_str(), kMatrix, {in, out});
            blk(bias, (std::string(n) + ".bias").c_str(), kF32, {out});
        };
        auto norm = [&](const char* n, ggml_tensor*& wt, ggml_tensor*& bias) {
            blk(wt, (std::string(n) + ".weight").c_str(), kF32, {ph});
            blk(bias, (std::string(n) + ".bias").c_str(), kF32, {ph});
        };
        linear("self_attn.q", Q.sa_q_w, Q.sa_q_b, ph, ph);
        linear("self_attn.k", Q.sa_k_w, Q.sa_k_b, ph, ph);
        linear("self_attn.v", Q.sa_v_w, Q.sa_v_b, ph, ph);
        linear("self_attn.out", Q.sa_o_w, Q.sa_o_b, ph, ph);
        norm("norm_self_attn", Q.sa_norm_w, Q.sa_norm_b);
        linear("cross_attn.q", Q.ca_q_w, Q.ca_q_b, ph, ph);
        // Keys and values come from the concatenated encoder states, so their input width is pe;
        // the queries come from the projector's own state of width ph. Both sides end at ph so
        // that they can be compared.
        linear("cross_attn.k", Q.ca_k_w, Q.ca_k_b, pe, ph);
        linear("cross_attn.v", Q.ca_v_w, Q.ca_v_b, pe, ph);
        linear("cross_attn.out", Q.ca_o_w, Q.ca_o_b, ph, ph);
        norm("norm_cross_attn", Q.ca_norm_w, Q.ca_norm_b);
        linear("ffn.up", Q.up_w, Q.up_b, ph, pi);
        linear("ffn.down", Q.down_w, Q.down_b, pi, ph);
        norm("norm_ffn", Q.ffn_norm_w, Q.ffn_norm_b);
        // blk ends with the iteration, so its result is copied out for the loop condition to see.
        // Nothing is lost by overwriting, as bind.ok was true on entry.
        bind.ok = blk.ok;
    }
    bind(w.token_embd, "dec.token_embd.weight", kMatrix, {dh, V});
    w.dec.assign(size_t(std::max(hp.dec_n_layers, 0)), {});
    for (int l = 0; l < hp.dec_n_layers && bind.ok; ++l) {
        causal_lm::GatedLayer& L = w.dec[size_t(l)];
        TensorBinder blk{ctx, indexed("dec.blocks.%d.", l), kLabel};
        // Decoder norms have a scale but no bias tensor, unlike the Q-Former norms above.
        blk(L.w.attn_norm, "norm_attn.weight", kF32, {dh});
        blk(L.w.ffn_norm, "norm_ffn.weight", kF32, {dh});
        blk(L.w.wq, "attn.q.weight", kMatrix, {dh, qd});
        // Keys and values use the narrower kd because they have only dec_n_kv_heads heads.
        blk(L.w.wk, "attn.k.weight", kMatrix, {dh, kd});
        blk(L.w.wv, "attn.v.weight", kMatrix, {dh, kd});
        blk(L.w.wo, "attn.o.weight", kMatrix, {qd, dh});
        blk(L.gate, "ffn.gate.weight", kMatrix, {dh, di});
        blk(L.up, "ffn.up.weight", kMatrix, {dh, di});
        blk(L.w.down, "ffn.down.weight", kMatrix, {di, dh});
        bind.ok = blk.ok;
        // pack_gated_layers later combines the two matrices, so they must share one data type.
        // bind.ok is tested first because after a failed bind the two pointers may not be usable.
        if (bind.ok && L.gate->type != L.up->type)
            return load_error("granite: ffn gate/up dtype mismatch at dec layer %d", l);
    }
    bind(w.output_norm, "dec.output_norm.weight", kF32, {dh});
    // With tied embeddings w.output stays null, and load passes that null on to the decoder.
    if (!hp.tie_word_embeddings) bind(w.output, "dec.output.weight", kMatrix, {dh, V});
    return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// A window smaller than the rate returns 0 before the division is reached. A rate of 0 or below is
// never divided by: with a positive window it gives 3, one copy of the learned queries.
int32_t GraniteHParams::queries() const {
    if (window_size <= 0 || window_size < downsample_rate) return 0;
    return downsample_rate > 0 ? window_size / downsample_rate : 3;
}

// Longest audio whose tokens fit the decoder beside 320 reserved positions, the sum of the 64 and
// 256 that load puts in the context plan. Example: window 15, 3 queries, hop 160, rate 16000 and
// 4096 positions give 3776 / 3 = 1258 windows, and 15 * 160 * 1258 * 2000 / 16000 = 377400 ms.
uint64_t max_audio_ms(const H& h, int32_t hop, int32_t rate) {
    const int32_t q = h.queries();
    // The test against 320 also protects the unsigned subtraction below, which would wrap to a
    // huge number for a smaller dec_max_pos.
    if (q <= 0 || hop <= 0 || rate <= 0 || h.dec_max_pos <= 320) return 0;
    // The inner division rounds down to whole windows before anything is multiplied by it. The
    // 2000 is 1000 ms per second times the two mel frames stacked into one encoder frame.
    return uint64_t(h.window_size) * uint64_t(hop) * ((uint64_t(h.dec_max_pos) - 320) / uint64_t(q)) * 2000 /
           uint64_t(rate);
}

// Window 15, 3 queries, hop 160 and rate 16000 give 5 * 2 * 160 * 1000 / 16000 = 100 ms. The
// division is done in double, so a window of 16 with 3 queries keeps its fraction.
double ms_per_audio_token(const H& h, int32_t hop, int32_t rate) {
    const int32_t q = h.queries();
    if (q <= 0 || hop <= 0 || rate <= 0 || h.dec_max_pos <= 0) return 0.0;
    return double(h.window_size) / q * 2.0 * hop * 1000.0 / rate;
}

// The mel keys are read into a local and dropped, yet they are still checked: an unsupported front
// end makes this fail too.
taleverk_status read_hparams(const gguf_context* g, H& hp) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    MelKeys fe;
    return read_all(g, hp, fe);
}

// The buffer is released before the context that describes the tensors in it. The packed gate/up
// weights are freed by this explicit call, so it must stay if the destructor changes.
GraniteModel::~GraniteModel() {
    bn_buffer.reset();
    bn_ctx.reset();
    causal_lm::free_packed_weights(packed_gate_up);
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<GraniteModel>(out, granite_ops(), ctx, "granite-speech");
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 1;
    m->set_feature(3);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_capability_kvs(g, m->capabilities)) return st;
    // Set after read_capability_kvs on purpose of order: values read from the file cannot replace
    // this one or the translate flag below, whereas the sample rate set earlier can still be
    // overridden.
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_WORD;
    m->capabilities.supports_translate = 1;
    // The number is the feature bit to set when the key is true. -1 marks the exception: word
    // timestamps have no bit here, and a false or absent key lowers the maximum timestamp kind to
    // none instead.
    const std::pair<const char*, int> caps[] = {{"stt.capability.word_timestamps", -1},
                                                {"stt.capability.speaker_diarization", 6},
                                                {"stt.capability.vocabulary", 7},
                                                {"stt.capability.transcript_prefix", 10}};
    for (const auto& [key, bit] : caps) {
        bool on = false;
        if (taleverk_status st = gguf_get_optional_bool(g, key, kLabel, false, on)) return st;
        if (bit < 0 && !on) m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
        if (bit >= 0 && on) m->set_feature(bit);
    }
    if (taleverk_status st = read_language_kvs(g, *m)) return st;
    if (taleverk_status st = m->vocab.load(g)) return st;
    if (taleverk_status st = gguf_get_optional_str(g, "tokenizer.chat_template", kLabel, "", m->chat_template))
        return st;
    // Exact-text lookup that yields -1 for an unknown piece. It reads the vocabulary, so it may be
    // used only after vocab.load.
    auto piece = [&](const char* text) {
        const auto it = m->vocab.piece_ids.find(text);
        return it == m->vocab.piece_ids.end() ? -1 : it->second;
    };
    SpecialIds& sp = m->special;
    const std::pair<const char*, int32_t*> required[] = {
        {"<|audio|>", &sp.audio}, {"<|end_of_text|>", &sp.end_of_text}, {"<|pad|>", &sp.pad}};
    for (const auto& [text, slot] : required) {
        *slot = piece(text);
        if (*slot < 0) return load_error("granite: tokenizer missing required piece \"%s\"", text);
    }
    // Unlike the three pieces above these are optional and stay -1 when the tokenizer lacks them,
    // so code that uses them has to test for that.
    sp.start_of_role = piece("<|start_of_role|>");
    sp.end_of_role = piece("<|end_of_role|>");

    H& hp = m->hparams;
    MelKeys fe;
    if (taleverk_status st = read_all(g, hp, fe)) return st;
    // A variant given by the load context wins; the one in the file only fills the gap.
    if (ctx.variant.empty() && !hp.variant.empty()) m->variant = hp.variant;
    m->capabilities.max_audio_ms = int64_t(max_audio_ms(hp, fe.hop_length, fe.sample_rate));
    const double ms_per_token = ms_per_audio_token(hp, fe.hop_length, fe.sample_rate);
    // Mirrors the guards in ms_per_audio_token, so a valid plan does not carry the 0.0 that
    // function returns for undefined input.
    if (hp.queries() > 0 && fe.hop_length > 0 && fe.sample_rate > 0 && hp.dec_max_pos > 0) {
        m->plan.valid = true;
        m->plan.n_ctx_max = hp.dec_max_pos;
        m->plan.prompt_overhead = 64;
        m->plan.reserved_output = 256;
        m->plan.ms_per_audio_token = ms_per_token;
        // Counts elements, not bytes; the 2 is for one key and one value. With 4 key/value heads
        // of 128 and 40 layers, a token takes 2 * 4 * 128 * 40 = 40960. The 2ull keeps the product
        // in 64 bits.
        m->plan.kv_elements_per_token = 2ull * uint64_t(hp.dec_n_kv_heads) * uint64_t(hp.dec_head_dim) *
                                        uint64_t(hp.dec_n_layers);
    }
    hp.n_vocab = m->vocab.n_pieces();
    hp.bos_id = m->vocab.bos_id;
    hp.eos_id = m->vocab.eos_id;
    hp.pad_id = sp.pad;
    // The embedding is bound with dec_vocab_size rows, so equality gives every tokenizer id its
    // own row and leaves no row without a piece.
    if (hp.n_vocab != hp.dec_vocab_size)
        return load_error("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.dec_vocab_size);
    // Checked apart from the "<|end_of_text|>" piece: a vocabulary that has the piece but declares
    // no end id is still refused.
    if (hp.eos_id < 0) return load_error("granite: tokenizer has no eos_token_id");

    if (taleverk_status st = load_mel_frontend(fe, ctx, kLabel, m->frontend)) return st;
    // The lambda lets load_folded_weights supply the tensor context that bind_weights searches. It
    // reads hp by reference, so the sizes must already be final.
    if (taleverk_status st = granite_common::load_folded_weights(*m, ctx, params, kLabel, [&](ggml_context* w) {
            return bind_weights(w, hp, m->weights);
        }))
        return st;
    // Needs the bound layers, with matching gate and up types, and therefore follows the weight
    // load. The result is kept in the model, whose destructor frees it.
    if (taleverk_status st = causal_lm::pack_gated_layers(m->selection.backends.front(), hp.dec_hidden,
                                                          hp.dec_intermediate, m->weights.dec, m->packed_gate_up,
                                                          kLabel))
        return st;
    // The decoder borrows: its tensor pointers and d.layers refer to data held by this model, so
    // it must not outlive the model, and weights.dec must stay where it is.
    causal_lm::TiedDecoder& d = m->decoder;
    d.token_embd = m->weights.token_embd;
    d.output_norm = m->weights.output_norm;
    d.output = m->weights.output;
    d.layers = &m->weights.dec;
    d.hidden = hp.dec_hidden;
    d.label = kLabel;
    d.embed_scale = hp.embedding_multiplier;
    // Logits are divided by this value: with 8, a raw logit of 16 becomes 2.
    d.logits_scale = hp.logits_scaling;
    d.block.n_head = hp.dec_n_heads;
    d.block.n_head_kv = hp.dec_n_kv_heads;
    d.block.head_dim = hp.dec_head_dim;
    d.block.rope_n_ctx_orig = hp.dec_max_pos;
    d.block.rms_eps = hp.rms_norm_eps;
    d.block.rope_freq_base = hp.rope_theta;
    d.block.attn_scale = hp.attention_multiplier;
    d.block.residual_scale = hp.residual_multiplier;
    // Taken last so that the time includes packing; a failed load does not reach it.
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

// The member pointers tell the shared helper which two GraniteSession fields hold the encoder and
// decoder flash-attention choices. Their defaults differ: off for the encoder, on for the decoder.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_lm_session(model, granite_ops(), params, out, &GraniteSession::enc_flash, &GraniteSession::dec_flash);
}

const taleverk_arch_ops& granite_ops() {
    // A function-local static is built once, on the first call, even with several threads, so all
    // models and sessions refer to the same table. Entries not named here keep their default
    // value.
    static const taleverk_arch_ops ops{
        .name = "granite_speech",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
        .validate_run = &validate_run,
    };
    return ops;
}

}  // namespace tvk::granite
