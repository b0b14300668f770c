#pragma once
// Small graph builders several model families share. They only add nodes
// to the caller's graph; the caller owns context, weights and inputs.
// Convolution inputs here are time-innermost: [T, C, N].
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace tvk {

// Names the tensor (ggml keeps 63 characters); null passes through.
ggml_tensor* name_tensor(ggml_tensor* t, const char* name);
// Names the tensor and marks it as a graph input.
ggml_tensor* input_tensor(ggml_tensor* t, const char* name);
// Names the tensor and keeps it as a graph output while dumps are on.
ggml_tensor* tap_tensor(ggml_tensor* t, const char* name);

// norm(x) * weight (+ bias), over the innermost dimension.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// Kernel [K, C_in, C_out], input [T, C_in, N] -> [T_out, C_out, N].
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                     int dilation);
// Kernel [K, 1, C], input [T, C, N] -> [T_out, C, N].
ggml_tensor* conv_1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                               int padding, int dilation);
// ggml's direct depthwise 2-D convolution, the kernel in single precision.
ggml_tensor* conv_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1,
                                   int p0, int p1, int d0, int d1);
// x [T, C, ...] * scale[C] + shift[C] per channel (a folded batch norm).
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// The relative position table of rows x d_model values: row i holds the
// distance centre - i, sines and cosines interleaved over inv_freq (the
// d_model / 2 frequencies, filled too).
void fill_position_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int32_t rows,
                         int32_t centre);

// A switch from two environment variables: the force one wins, then the
// disable one, else the default. A variable is on when set, not empty and
// not starting with '0'.
bool env_override(const char* force_var, const char* disable_var, bool default_value);
// Pointwise convolutions as plain matrix products: on unless the device is
// a Vulkan one, overridden by TALEVERK_CONV_DIRECT_PW / TALEVERK_CONV_NO_DIRECT_PW.
bool use_direct_pw_conv(const char* device_name);

// count rows of dim values: row j is position j + 1, sines then cosines.
void sinusoidal_position_table(std::vector<float>& out, int dim, int count);

// Matrix product that accumulates in single precision when the weight is
// half precision.
ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);
// Self-attention of heads already projected: q, k, v [head_dim, heads, T, B]
// (keys and values with as many heads as the queries), scaled dot products
// plus the additive mask [T_k, T_q] (half precision with flash), soft-max.
// Fused flash attention when flash. Returns [head_dim * heads, T, B].
ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                          float scale, bool flash);
// weight * x (+ bias).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// mul_mat_f32acc and linear, where `helped` as a node whose rows the computing
// thread may share with its helper (helped_mul_mat: the same bits).
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool helped);
ggml_tensor* weight_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool helped);

}  // namespace tvk
