#pragma once
// The Cohere family: a conformer encoder projected to the decoder width and
// a transformer decoder with a tied head, prompted with ten fixed pieces.
// Its model and session are the Canary ones: the files differ in keys,
// tensor names and the prompt, the run is the same.
#include "arch/canary/canary.h"

namespace tvk::cohere {

const taleverk_arch_ops& cohere_ops();

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, canary::Hparams& hp);
taleverk_status bind_tensors(ggml_context* ctx, const canary::Hparams& hp, canary::Weights& w);
// Adds each block's query bias into its pos_bias_u and pos_bias_v and drops
// the bias from the query projection; the attention scores stay the same.
void fuse_q_bias(canary::CanaryModel& m);
// The dumps of a Cohere file: the encoder's stages, blocks 0, n/2 - 1 and
// n - 1 and the projection; the decoder's embeddings, every block and the head.
void set_cohere_dumps(canary::CanaryModel& m);

}  // namespace tvk::cohere
