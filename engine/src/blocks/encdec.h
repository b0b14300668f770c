#pragma once
// Attention pieces the encoder-decoder families share: the multi-head core
// over projected queries, keys and values, and views of one layer's region
// of a key/value cache laid out as layers of sequences of rows.
#include <ggml.h>

#include <cstdint>

namespace tvk::encdec {

// q [D, n_q(, B)]; k, v [hd, n_kv, H(, B)]; mask F16 [n_kv, n_q(, 1, B)] or
// null. Flash attention or soft-max; [D, n_q * B] before the output projection.
// helped: flash attention whose heads the thread may share with its helpers
// (helped_flash_attn_ext: nothing may write k and v but after
// quiesce_product_helpers()).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int32_t d,
                    int32_t h, bool flash, bool helped = false);

// [D, n] projections as [hd, n, H] for the attention core.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int32_t d, int32_t h);

// Layer l's [hd, n, H, seqs] view of a cache whose layer regions hold seqs
// sequences of `stride` rows of D values each.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int32_t d, int32_t h, int64_t n, int64_t stride,
                        int64_t seqs, int32_t layer);

// Copies src [D, n] into the cache rows at..at+n-1 of layer l (one sequence
// of `stride` rows per layer), expanded into gf.
void write_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, ggml_tensor* src, int64_t stride,
                int32_t layer, int64_t at);

// Writes src [D, 1, B] into row idx[b] of each sequence's region of layer l
// (B sequences of n_ctx rows), expanded into gf.
void scatter_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, ggml_tensor* src, ggml_tensor* idx,
                  int64_t n_ctx, int64_t seqs, int32_t layer);

}  // namespace tvk::encdec
