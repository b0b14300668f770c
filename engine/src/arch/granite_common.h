#pragma once
// What the Granite Speech and Granite NAR loaders share: the first encoder
// keys and the load of the conformer weights with their batch norms folded.
#include <string>

#include "arch/encoder_family.h"
#include "blocks/granite_conformer.h"

namespace tvk::granite_common {

// "stt.variant" (optional), then "<e>n_layers", "hidden", "n_heads",
// "head_dim", "input_dim" and "output_dim", in this order.
template <typename H>
taleverk_status read_encoder_keys(const gguf_context* g, H& h, const char* label, const std::string& e) {
    return read_keys(g, h, label,
                     {{"stt.variant", OptionalString<H>{&H::variant}},
                      {(e + "n_layers").c_str(), &H::enc_n_layers},
                      {(e + "hidden").c_str(), &H::enc_hidden},
                      {(e + "n_heads").c_str(), &H::enc_n_heads},
                      {(e + "head_dim").c_str(), &H::enc_head_dim},
                      {(e + "input_dim").c_str(), &H::enc_input_dim},
                      {(e + "output_dim").c_str(), &H::enc_output_dim}});
}

// The weights bound by bind, the file closed, then the conformer blocks'
// batch norms folded (7 when their memory cannot be had).
template <typename M, typename Bind>
taleverk_status load_folded_weights(M& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                    const char* label, Bind&& bind) {
    if (taleverk_status st = load_encoder_weights(m, ctx, params, label, bind)) return st;
    ctx.gguf.reset();
    if (!granite_conformer::fold_into_blocks(m.weights.blocks, m.weights.batch_norms, m.selection.backends.back(),
                                             m.bn_ctx, m.bn_buffer, label))
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::granite_common
