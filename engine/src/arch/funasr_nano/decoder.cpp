// The Fun-ASR-Nano decoder settings.
#include "funasr_nano.h"

namespace tvk::funasr_nano {
// Fits this family to the shared causal_lm code: its hyperparameters are copied into the block
// settings, and its prefill graph is built by the common tied-decoder builder. Neither function
// keeps state.
causal_lm::BlockHparams decoder_block_hparams(const FunAsrNanoHParams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.dec_n_heads;
    b.n_head_kv = hp.n_kv_heads;
    b.head_dim = hp.head_dim;
    b.rope_n_ctx_orig = hp.max_position_embeddings;
    b.rms_eps = hp.rms_norm_eps;
    b.rope_freq_base = hp.rope_theta;
    return b;
}

causal_lm::TiedPrefillGraph build_funasr_nano_prefill(ggml_context* ctx, const causal_lm::TiedDecoder& d,
                                                      const causal_lm::KvCache& kv, int32_t T, int32_t n_audio,
                                                      int32_t prefix_len, int32_t suffix_len, bool flash,
                                                      bool last_only) {
    // The names are matched by position, so the nullptr has to stay in its slot; removing it would
    // shift the names after it onto other tensors.
    static constexpr causal_lm::PrefillNames kNames{
        "dec.inputs_embeds.with_audio", "dec.audio_injected",     "dec.block.0",           nullptr, "dec.block.last",
        "dec.out_before_head",          "dec.logits_raw.prefill", "decoder.logits.prefill"};
    return causal_lm::build_tied_prefill(ctx, d, kv, T, n_audio, prefix_len, suffix_len, flash, last_only, kNames);
}

}  // namespace tvk::funasr_nano
