#pragma once
// Attention of many queries over many keys without a mask (an encoder's
// self-attention) as a node that computes each head's scores for 32 queries
// at once in F32 on CPUs with AVX-512 or AVX2: q·kᵀ for 4 queries and 64 keys
// per register tile (4 and 16 with AVX2), the soft-max with a vector exp, the
// weighted sum of v for as many queries and values per tile. ggml's flash attention on the CPU converts
// every key tile once for each tile of queries and takes each score's exp
// one by one; this one transposes each head's keys once (a node before it)
// and takes under half its time on one core. Same layout as
// ggml_flash_attn_ext's output: [hd, heads, queries].
#include <ggml.h>

namespace tvk {

// q [hd, n_q, H], k and v [hd, n_kv, H] (F32, views allowed), no mask:
// the node, or nullptr where it does not apply (the caller then builds
// ggml's). TALEVERK_NO_LONG_ATTENTION turns it off.
ggml_tensor* long_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

bool is_long_attention(const ggml_tensor* t);
bool is_long_attention_preparation(const ggml_tensor* t);

}  // namespace tvk
