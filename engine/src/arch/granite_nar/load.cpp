// Granite NAR models from GGUF files: the keys and their checks, the
// capabilities, the front end, the weight binding and the folded batch norms.
#include <algorithm>
#include <cstdio>

#include "arch/granite_common.h"
#include "arch/lm_audio.h"
#include "debug.h"
#include "blocks/lm_session.h"
#include "granite_nar.h"
#include "log.h"
#include "weights.h"

namespace tvk::granite_nar {
namespace {

constexpr const char* kLabel = "granite_nar";
using H = GraniteNarHParams;

// Formats one index into a tensor name or prefix: "dec.blocks.%d." with 3 gives "dec.blocks.3.".
// The buffer holds 95 characters and a terminator, and snprintf cuts anything longer, so a longer
// pattern needs a larger buffer.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Looks up each tensor by name, with its accepted types and the shape that the hyperparameters
// imply, and stores the pointer in w. A single flag, bind.ok, carries any failure to the end, and
// the loops stop once it is false. The shapes follow ggml order, input width first, so {D, N} is a
// matrix that takes D values to N.
taleverk_status bind_weights(ggml_context* ctx, const H& hp, GraniteNarWeights& w) {
    const auto &kF32 = kWeightF32, &kMatrix = kWeightMatrix;
    const std::vector<ggml_type> kTable = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    // Products are formed in 64 bits. Attention widths come from heads times head size and need
    // not equal the hidden width: 8 heads of 128 give A = 1024 whatever D is.
    const int64_t D = hp.enc_hidden, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim, F = D * hp.feedforward_mult,
                  E = D * hp.conv_expansion, K = hp.conv_kernel_size, C = hp.enc_output_dim, Hp = hp.prj_hidden,
                  Hd = hp.text_hidden, Mlp = Hp * hp.prj_mlp_ratio, Hq = int64_t(hp.text_n_heads) * hp.text_head_dim,
                  Hkv = int64_t(hp.text_n_kv_heads) * hp.text_head_dim;
    TensorBinder bind{ctx, "", kLabel};
    granite_conformer::bind_encoder_heads(bind, hp.enc_input_dim, D, C, w.input_w, w.input_b, w.ctc_w, w.ctc_b, w.bypass_w,
                                          w.bypass_b);
    // The BPE head is optional. With an output size of 0 both of its pointers stay null.
    if (hp.bpe_output_dim > 0) {
        bind(w.bpe_w, "enc.ctc_bpe.weight", kMatrix, {D, hp.bpe_output_dim});
        bind(w.bpe_b, "enc.ctc_bpe.bias", kF32, {hp.bpe_output_dim});
    }
    // The result of bind_blocks is assigned to the flag, so without this test a success here would
    // erase an earlier failure in the heads.
    if (bind.ok)
        bind.ok = granite_conformer::bind_blocks(ctx, kLabel, hp.enc_n_layers, {"_up", "_down", '_', "norm_post", true},
                                                 {D, F, A, hp.enc_head_dim, hp.max_pos_emb, E, K}, w.blocks, w.batch_norms);
    // The captured encoder layers arrive side by side in one row, so the input width is the layer
    // width times their number: 4 layers of 1024 need 4096 columns.
    bind(w.prj_layer_w, "prj.layer_projector.weight", kMatrix,
         {int64_t(hp.prj_encoder_dim) * hp.prj_num_encoder_layers, Hp});
    bind(w.prj_layer_b, "prj.layer_projector.bias", kF32, {Hp});
    bind(w.prj_out_norm_w, "prj.out_norm.weight", kF32, {Hp});
    bind(w.prj_out_norm_b, "prj.out_norm.bias", kF32, {Hp});
    bind(w.prj_out_w, "prj.out_linear.weight", kMatrix, {Hp, hp.prj_llm_dim});
    bind(w.prj_out_b, "prj.out_linear.bias", kF32, {hp.prj_llm_dim});
    // One learned row for each audio embedding that a window yields: a block of 15 frames at a
    // downsample rate of 5 has 3. The window positions below have one row per frame of the block
    // instead, 15 here.
    bind(w.prj_query, "prj.query", kTable, {Hp, hp.queries(), 1});
    bind(w.prj_window_positions, "prj.window_positions", kTable, {Hp, hp.prj_block_size, 1});
    w.prj_layer_norms.assign(size_t(std::max(hp.prj_num_encoder_layers, 0)), {});
    for (int j = 0; j < hp.prj_num_encoder_layers && bind.ok; ++j) {
        bind(w.prj_layer_norms[size_t(j)].first, indexed("prj.layer_norms.%d.weight", j).c_str(), kF32,
             {hp.prj_encoder_dim});
        bind(w.prj_layer_norms[size_t(j)].second, indexed("prj.layer_norms.%d.bias", j).c_str(), kF32,
             {hp.prj_encoder_dim});
    }
    // The clamp keeps a negative count from turning into a huge size_t. A count of zero or less
    // leaves the list empty and the loop does not run.
    w.prj_blocks.assign(size_t(std::max(hp.prj_n_layers, 0)), {});
    for (int b = 0; b < hp.prj_n_layers && bind.ok; ++b) {
        ProjectorBlock& P = w.prj_blocks[size_t(b)];
        // A binder of its own gives the block a name prefix, so "norm_attn.weight" is looked up as
        // "prj.blocks.0.norm_attn.weight". It also has its own ok flag, which has to be copied
        // back at the end of the block or a missing tensor would go unnoticed.
        TensorBinder blk{ctx, indexed("prj.blocks.%d.", b), kLabel};
        blk(P.norm_attn_w, "norm_attn.weight", kF32, {Hp});
        blk(P.norm_attn_b, "norm_attn.bias", kF32, {Hp});
        const std::pair<ggml_tensor**, const char*> attn[] = {
            {&P.q_w, "cross_attn_q"}, {&P.k_w, "cross_attn_k"}, {&P.v_w, "cross_attn_v"}, {&P.o_w, "cross_attn_o"}};
        // Runs parallel to attn: entry i must belong to the same projection in both lists. All
        // four have the same shape, so a swapped pair would pass the shape check and only show in
        // the results.
        ggml_tensor** biases[] = {&P.q_b, &P.k_b, &P.v_b, &P.o_b};
        for (size_t i = 0; i < 4; ++i) {
            const std::string n = attn[i].second;
            blk(*attn[i].first, (n + ".weight").c_str(), kMatrix, {Hp, Hp});
            blk(*biases[i], (n + ".bias").c_str(), kF32, {Hp});
        }
        blk(P.norm_ffn_w, "norm_ffn.weight", kF32, {Hp});
        blk(P.norm_ffn_b, "norm_ffn.bias", kF32, {Hp});
        blk(P.fc1_w, "ffn_fc1.weight", kMatrix, {Hp, Mlp});
        blk(P.fc1_b, "ffn_fc1.bias", kF32, {Mlp});
        blk(P.fc2_w, "ffn_fc2.weight", kMatrix, {Mlp, Hp});
        blk(P.fc2_b, "ffn_fc2.bias", kF32, {Hp});
        bind.ok = blk.ok;
    }
    // One row per text id. Both the hypothesis ids and the fill ids index this table, which is why
    // the vocabulary size is checked against the tokenizer and the BPE head.
    bind(w.token_embd, "dec.token_embd.weight", kMatrix, {Hd, hp.text_vocab_size});
    w.dec_layers.assign(size_t(std::max(hp.text_n_layers, 0)), {});
    for (int l = 0; l < hp.text_n_layers && bind.ok; ++l) {
        DecoderLayer& L = w.dec_layers[size_t(l)];
        TensorBinder blk{ctx, indexed("dec.blocks.%d.", l), kLabel};
        blk(L.norm_attn, "norm_attn.weight", kF32, {Hd});
        blk(L.norm_ffn, "norm_ffn.weight", kF32, {Hd});
        // Queries use all the heads, keys and values only the key-value heads. With 16 heads of
        // 128 and 4 key-value heads, q is 2048 wide and k and v are 512; o takes the 2048 back to
        // the hidden width.
        blk(L.q, "attn.q.weight", kMatrix, {Hd, Hq});
        blk(L.k, "attn.k.weight", kMatrix, {Hd, Hkv});
        blk(L.v, "attn.v.weight", kMatrix, {Hd, Hkv});
        blk(L.o, "attn.o.weight", kMatrix, {Hq, Hd});
        blk(L.gate, "ffn.gate.weight", kMatrix, {Hd, hp.text_intermediate});
        blk(L.up, "ffn.up.weight", kMatrix, {Hd, hp.text_intermediate});
        blk(L.down, "ffn.down.weight", kMatrix, {hp.text_intermediate, Hd});
        bind.ok = blk.ok;
    }
    bind(w.output_norm, "dec.output_norm.weight", kF32, {Hd});
    return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// What the graphs assume of the file, beyond its keys being there.
taleverk_status check_shapes(const H& h) {
    // Single sizes come first, because they become tensor dimensions or divisors. The checks after
    // this one compare keys with each other, and the first failure ends the function.
    if (taleverk_status st = check_sizes(
            kLabel, {size_at_least("stt.granite_nar.encoder.hidden", h.enc_hidden),
                     size_at_least("stt.granite_nar.encoder.n_heads", h.enc_n_heads),
                     size_at_least("stt.granite_nar.encoder.head_dim", h.enc_head_dim),
                     size_at_least("stt.granite_nar.encoder.output_dim", h.enc_output_dim),
                     size_at_least("stt.granite_nar.encoder.feedforward_mult", h.feedforward_mult),
                     size_at_least("stt.granite_nar.encoder.conv_expansion", h.conv_expansion),
                     size_at_least("stt.granite_nar.projector.hidden", h.prj_hidden),
                     size_at_least("stt.granite_nar.projector.n_heads", h.prj_n_heads),
                     size_multiple_of("stt.granite_nar.projector.hidden", h.prj_hidden,
                                      "stt.granite_nar.projector.n_heads", h.prj_n_heads),
                     size_at_least("stt.granite_nar.projector.mlp_ratio", h.prj_mlp_ratio)}))
        return st;
    // The layer projector's input width is computed from the declared count, while the layers to
    // capture come from the index list, so the two must agree. The default list {-1} has one entry
    // and fits a count of 1.
    if (h.prj_num_encoder_layers != int32_t(h.layer_indices.size()))
        return load_error("granite_nar: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                          h.prj_num_encoder_layers, h.layer_indices.size());
    // Audio embeddings and token embeddings stand in one decoder sequence, so they must have the
    // same width.
    if (h.text_hidden != h.prj_llm_dim)
        return load_error("granite_nar: dec_hidden (%d) != prj_llm_dim (%d)", h.text_hidden, h.prj_llm_dim);
    // Below two blocks there is no self-conditioning point, so no importance.
    if (h.enc_n_layers < 2)
        return load_error("granite_nar: encoder.n_layers %d leaves no self-conditioning point (at least 2 needed)",
                          h.enc_n_layers);
    // Each encoder row is two consecutive mel frames joined together: 80 mel bands need an input
    // of 160.
    if (h.enc_input_dim != 2 * h.num_mels)
        return load_error("granite_nar: encoder.input_dim %d != 2 x num_mels (%d)", h.enc_input_dim, 2 * h.num_mels);
    // This has to come before the next check: a context of 0 would ask for a distance of -1 and
    // pass it.
    if (h.context_size < 1) return load_error("granite_nar: context_size must be positive, got %d", h.context_size);
    // Attention blocks of context frames read the rows max_pos_emb +- (context_size - 1).
    if (h.context_size - 1 > h.max_pos_emb)
        return load_error("granite_nar: context_size %d needs relative positions up to %d, beyond max_pos_emb %d",
                          h.context_size, h.context_size - 1, h.max_pos_emb);
    // Equal padding of p frames on both sides keeps the length only for a kernel of 2p + 1: 15
    // takes 7 on each side, while 4 has no even split. A kernel of 0 is refused here too.
    if (h.conv_kernel_size % 2 == 0)
        return load_error("granite_nar: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                          h.conv_kernel_size);
    // The rate is tested before the remainder is taken, so a rate of 0 cannot divide. A block of
    // 15 with rate 5 passes and gives 3 queries; 16 with rate 5 is refused.
    if (h.prj_block_size < 1 || h.prj_downsample_rate < 1 || h.prj_block_size % h.prj_downsample_rate != 0)
        return load_error("granite_nar: projector.block_size %d is not a positive multiple of downsample_rate %d",
                          h.prj_block_size, h.prj_downsample_rate);
    // The captured layers are the projector's input, and the hypothesis ids
    // index the decoder's embedding table.
    if (h.prj_encoder_dim != h.enc_hidden)
        return load_error("granite_nar: projector.encoder_dim %d != encoder.hidden %d", h.prj_encoder_dim,
                          h.enc_hidden);
    if (h.bpe_output_dim > 0) {
        const int32_t C = h.bpe_output_dim, blank = h.bpe_blank_id;
        // Class numbers run from 0 to C - 1, so a blank equal to C is already out of range.
        if (blank >= C)
            return load_error("granite_nar: bpe_blank_id %d is outside the BPE head's %d classes", blank, C);
        // The blank is never emitted; a blank in front shifts the other classes down by one.
        const int32_t highest = blank == 0 || blank == C - 1 ? C - 2 : C - 1;
        // With 101 classes and the blank at 0, ids 0 to 99 come out and a vocabulary of 100 is
        // enough. With the blank at 50, class 100 keeps its number and the same vocabulary is too
        // small.
        if (highest >= h.text_vocab_size)
            return load_error(
                "granite_nar: BPE head of %d classes (blank %d) emits ids beyond the %d-piece text vocabulary", C,
                blank, h.text_vocab_size);
    }
    // Each key-value head serves the same number of query heads, 4 for 16 over 4. The test for
    // less than 1 comes first to keep the remainder from dividing by zero.
    if (h.text_n_kv_heads < 1 || h.text_n_heads % h.text_n_kv_heads != 0)
        return load_error("granite_nar: text.n_heads %d is not a multiple of text.n_kv_heads %d", h.text_n_heads,
                          h.text_n_kv_heads);
    return check_decoder_sizes(kLabel, "stt.granite_nar.text.",
                               {h.text_n_layers, h.text_hidden, h.text_n_heads, h.text_n_kv_heads, h.text_head_dim,
                                h.text_intermediate},
                               {.hidden = "hidden", .inter = "intermediate"});
}

}  // namespace

// Frees the batch norm buffer before the context that describes its tensors, independently of the
// order in which the fields are declared. Both go before the base class is destroyed.
GraniteNarModel::~GraniteNarModel() {
    bn_buffer.reset();
    bn_ctx.reset();
}

// Reads the keys group by group and returns at the first failure, so h may be partly filled when
// the status is an error. The cross-checks run last because they compare values from the encoder,
// projector, text and front end sections.
taleverk_status read_hparams(const gguf_context* g, H& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    if (taleverk_status st = granite_common::read_encoder_keys(g, h, kLabel, e)) return st;
    // The key strings are temporaries that live until the end of this full expression. Their c_str
    // pointers are good for the call itself and must not be kept beyond it.
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{(e + "bpe_output_dim").c_str(), &H::bpe_output_dim},
                                        {(e + "bpe_pool_window").c_str(), &H::bpe_pool_window}}))
        return st;
    // This key is optional: any result other than 1 puts the blank back at class 0, including when
    // h held another value before.
    h.bpe_blank_id = 0;
    if (gguf_try_get_u32(g, (e + "bpe_blank_id").c_str(), h.bpe_blank_id) != 1) h.bpe_blank_id = 0;
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{(e + "self_cond_layer").c_str(), &H::self_cond_layer},
                                        {(e + "feedforward_mult").c_str(), &H::feedforward_mult},
                                        {(e + "conv_kernel_size").c_str(), &H::conv_kernel_size},
                                        {(e + "conv_expansion").c_str(), &H::conv_expansion},
                                        {(e + "max_pos_emb").c_str(), &H::max_pos_emb},
                                        {(e + "context_size").c_str(), &H::context_size}}))
        return st;
    // Only a result of 2, a key of the wrong type, is an error here. Whether the list suits the
    // projector is settled later by check_shapes.
    if (gguf_get_i32_array(g, (e + "layer_indices").c_str(), h.layer_indices) == 2)
        return load_error("granite_nar: encoder.layer_indices wrong type");
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{(p + "n_layers").c_str(), &H::prj_n_layers},
                                        {(p + "hidden").c_str(), &H::prj_hidden},
                                        {(p + "mlp_ratio").c_str(), &H::prj_mlp_ratio},
                                        {(p + "n_heads").c_str(), &H::prj_n_heads},
                                        {(p + "encoder_dim").c_str(), &H::prj_encoder_dim},
                                        {(p + "num_encoder_layers").c_str(), &H::prj_num_encoder_layers},
                                        {(p + "block_size").c_str(), &H::prj_block_size},
                                        {(p + "downsample_rate").c_str(), &H::prj_downsample_rate},
                                        {(p + "llm_dim").c_str(), &H::prj_llm_dim},
                                        {(p + "layernorm_eps").c_str(), &H::prj_layernorm_eps},
                                        {(p + "attn_bias").c_str(), &H::prj_attn_bias},
                                        {(p + "mlp_bias").c_str(), &H::prj_mlp_bias},
                                        {"stt.granite_nar.scale_projected_embeddings", &H::scale_projected_embeddings},
                                        {(t + "n_layers").c_str(), &H::text_n_layers},
                                        {(t + "hidden").c_str(), &H::text_hidden},
                                        {(t + "intermediate").c_str(), &H::text_intermediate},
                                        {(t + "n_heads").c_str(), &H::text_n_heads},
                                        {(t + "n_kv_heads").c_str(), &H::text_n_kv_heads},
                                        {(t + "head_dim").c_str(), &H::text_head_dim},
                                        {(t + "hidden_act").c_str(), &H::text_hidden_act},
                                        {(t + "rms_norm_eps").c_str(), &H::text_rms_norm_eps},
                                        {(t + "rope_theta").c_str(), &H::text_rope_theta},
                                        {(t + "max_position_embeddings").c_str(), &H::text_max_pos},
                                        {(t + "tie_word_embeddings").c_str(), &H::tie_word_embeddings},
                                        {(t + "vocab_size").c_str(), &H::text_vocab_size},
                                        {(t + "embedding_multiplier").c_str(), &H::embedding_multiplier},
                                        {(t + "logits_scaling").c_str(), &H::logits_scaling},
                                        {(t + "attention_multiplier").c_str(), &H::attention_multiplier},
                                        {(t + "residual_multiplier").c_str(), &H::residual_multiplier},
                                        {(t + "bos_id").c_str(), &H::bos_id},
                                        {(t + "eos_id").c_str(), &H::eos_id},
                                        {(t + "pad_id").c_str(), &H::pad_id},
                                        {"stt.frontend.type", &H::frontend_type},
                                        {"stt.frontend.sample_rate", &H::sample_rate},
                                        {"stt.frontend.num_mels", &H::num_mels},
                                        {"stt.frontend.n_fft", &H::n_fft},
                                        {"stt.frontend.win_length", &H::win_length},
                                        {"stt.frontend.hop_length", &H::hop_length},
                                        {"stt.frontend.window", &H::window},
                                        {"stt.frontend.normalize", &H::normalize},
                                        {"stt.frontend.pad_mode", OptionalString<H>{&H::pad_mode}},
                                        {"stt.frontend.mel_norm", OptionalString<H>{&H::mel_norm}}}))
        return st;
    if (gguf_get_str_array(g, "stt.granite_nar.ctc_chars", h.ctc_chars) == 2)
        return load_error("granite_nar: ctc_chars wrong type");
    return check_shapes(h);
}

// Audio queries per projector window: 3 without a downsample rate, 0 where
// there are none.
uint64_t window_queries(const H& h) {
    // The order of the tests matters: an empty block gives 0 even when the rate is missing too.
    // After a successful read_hparams only the final quotient applies, as check_shapes demands a
    // block that is a positive multiple of the rate.
    if (h.prj_block_size <= 0) return 0;
    // GraniteNarHParams::queries() returns 0 in this case, so the two functions are not
    // interchangeable.
    if (h.prj_downsample_rate <= 0) return 3;
    if (h.prj_block_size < h.prj_downsample_rate) return 0;
    return uint64_t(h.prj_block_size / h.prj_downsample_rate);
}

// Longest audio that fits the text context once 256 positions are set aside. The rest is divided
// into whole windows of q embeddings, and each window spans block size times two mel hops. With
// block 15, q 3, hop 160, 16000 Hz and 4096 positions: 3840 / 3 = 1280 windows, 1280 x 2400 x 2000
// / 16000 = 384000 ms.
uint64_t max_audio_ms(const H& h) {
    const uint64_t q = window_queries(h);
    // Besides the zero divisors, this catches contexts of 256 or less, where the unsigned
    // subtraction below would wrap to a huge number. The result 0 means that no limit could be
    // computed.
    if (q == 0 || h.hop_length <= 0 || h.sample_rate <= 0 || h.text_max_pos <= 256) return 0;
    // The factor 2000 is 1000 ms times the two mel frames in a row. The product can pass 32 bits,
    // over 6 billion in the example above, hence the 64-bit casts, and dividing by the rate last
    // avoids early rounding.
    return uint64_t(h.prj_block_size) * uint64_t(h.hop_length) * ((uint64_t(h.text_max_pos) - 256) / q) * 2000 /
           uint64_t(h.sample_rate);
}

// States the same limits as max_audio_ms in the form of a per-token budget. The 256 positions are
// reported as reserved output instead of being subtracted, so a context of 256 or less still gives
// a valid budget here.
ContextBudget context_budget(const H& h) {
    ContextBudget b;
    const uint64_t q = window_queries(h);
    // The budget goes back as constructed, without valid being set, so callers have to look at
    // that field before using the numbers.
    if (q == 0 || h.hop_length <= 0 || h.sample_rate <= 0 || h.text_max_pos <= 0) return b;
    b.valid = true;
    b.n_ctx_max = h.text_max_pos;
    b.prompt_overhead = 0;
    b.reserved_output = 256;
    // Computed in double so that a fraction survives: block 15, q 3, hop 160 at 16000 Hz gives 5 x
    // 2 x 160 x 1000 / 16000 = 100 ms per embedding.
    b.ms_per_audio_token = double(h.prj_block_size) / double(q) * 2.0 * h.hop_length * 1000.0 / h.sample_rate;
    // Counts elements, not bytes: one key and one value per key-value head dimension and layer. 4
    // heads of 128 over 40 layers make 2 x 4 x 128 x 40 = 40960.
    b.kv_elements_per_token = 2 * uint64_t(h.text_n_kv_heads) * uint64_t(h.text_head_dim) * uint64_t(h.text_n_layers);
    return b;
}

// Goes from cheap to costly: metadata and its checks, then the front end, then the weights, so a
// file with unsuitable keys is refused before any tensor is bound. Each step returns its status at
// once on failure.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<GraniteNarModel>(out, granite_nar_ops(), ctx, "granite-speech-nar");
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->capabilities.supports_translate = 0;
    m->features |= 0x8;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    // A reference to the model's own field: what is read and corrected below is what the session
    // and the graphs see later.
    H& hp = m->hparams;
    if (taleverk_status st = read_hparams(g, hp)) return st;
    // The file's variant only fills a gap; one already present in the load context wins.
    if (!hp.variant.empty() && ctx.variant.empty()) m->variant = hp.variant;
    // The tokenizer's ids replace those read from the text keys, so that the decoder and the
    // vocabulary agree on them.
    hp.bos_id = m->vocab.bos_id;
    hp.eos_id = m->vocab.eos_id;
    // The end id cannot be missing: it separates and fills the text slots and serves as the blank
    // when the decoder output is collapsed. The start id gets no such check.
    if (hp.eos_id < 0) return load_error("granite_nar: tokenizer has no eos_token_id");
    // The embedding table is bound with text_vocab_size rows and the decoder's arg-max runs over
    // as many ids, so each of them needs a piece in the tokenizer.
    if (m->vocab.n_pieces() != hp.text_vocab_size)
        return load_error("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", m->vocab.n_pieces(),
                          hp.text_vocab_size);
    m->capabilities.max_audio_ms = int64_t(max_audio_ms(hp));
    m->budget = context_budget(hp);

    MelFrontendConfig cfg = file_mel_config(hp);
    if (taleverk_status st = read_frontend_tables(g, ctx, kLabel, false, cfg)) return st;
    // The front end takes over cfg by move, so the tables have to be read into it before this line
    // and cfg must not be used after it.
    m->frontend.emplace(std::move(cfg));

    // The lambda fills m->weights, including the raw batch norms that are to be folded, from the
    // weight context it is given. It captures locals by reference and is therefore valid only
    // while load is running.
    if (taleverk_status st = granite_common::load_folded_weights(*m, ctx, params, kLabel, [&](ggml_context* w) {
            return bind_weights(w, hp, m->weights);
        }))
        return st;
    // Set only on success, and measured from the first line, so it includes the tokenizer and the
    // front end as well as the weights.
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

// The member pointers tell the shared helper which fields of this session type hold the encoder
// and decoder flash flags.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_lm_session(model, granite_nar_ops(), params, out, &GraniteNarSession::enc_flash,
                           &GraniteNarSession::dec_flash);
}

// The table is built once, on the first call, and keeps its address for the life of the program,
// so references to it stay valid. The name here uses underscores, unlike the "granite-speech-nar"
// given to new_model and the shorter kLabel; the three are separate strings.
const taleverk_arch_ops& granite_nar_ops() {
    static const taleverk_arch_ops ops{
        .name = "granite_speech_nar",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
    };
    return ops;
}

}  // namespace tvk::granite_nar
