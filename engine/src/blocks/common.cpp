/*
 * Builds the small ggml graph pieces that larger models are assembled from: normalisation, matrix
 * products, 1-D convolutions and multi-head attention, plus two position tables and environment
 * switches. The graph functions compute nothing themselves; they return nodes that run when the
 * caller's graph is evaluated. Weight products and the unfold-based convolutions go through
 * mul_mat_f32acc, so the int8 path and the precision setting are decided in one place. The
 * position tables, by contrast, are filled at once in host memory.
 */
#include "blocks/common.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "helped_product.h"
#include "int8_product.h"
#include "long_attention.h"

namespace tvk {
namespace {

// Only the first character decides, so "false" counts as on while "01" counts as off.
bool env_on(const char* name) {
    if (!name) return false;
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    if (b) y = ggml_add(ctx, y, b);
    return y;
}

}  // namespace

ggml_tensor* name_tensor(ggml_tensor* t, const char* name) {
    if (t && name) ggml_set_name(t, name);
    return t;
}

// Unlike name_tensor, this needs a real tensor, because the input flag is written into it.
ggml_tensor* input_tensor(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* tap_tensor(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    debug::mark_dump_output(t);
    return t;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return norm_affine(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return norm_affine(ctx, x, weight, bias, 1e-12f);
}

// int8_mul_mat gets the first chance; a null result from it means the ordinary product is built
// instead. The precision test looks at the first operand, which in the convolutions may be the
// unfolded input rather than the kernel.
ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
    if (ggml_tensor* y = int8_mul_mat(ctx, weight, x)) return y;
    ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
    if (weight->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    ggml_tensor* y = mul_mat_f32acc(ctx, weight, x);
    return bias ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool helped) {
    return helped ? helped_mul_mat(ctx, w, x) : mul_mat_f32acc(ctx, w, x);
}

ggml_tensor* weight_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool helped) {
    ggml_tensor* y = weight_product(ctx, w, x, helped);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                     int dilation) {
    // [K*C_in, T_out, N]
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // Taps and input channels merge to match one unfolded column: a kernel [3, 80, 512] becomes
    // [240, 512].
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    const int64_t t_out = cols->ne[1], n = cols->ne[2], c_out = kernel->ne[2];
    // With one batch the columns can be the first operand, so the result already has time
    // innermost and needs no transpose. ggml broadcasts only the second operand's batches over the
    // first, so this order does not work for N > 1.
    if (n == 1) {
        ggml_tensor* y = mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out), k2);  // [T_out, C_out]
        return ggml_reshape_3d(ctx, y, t_out, c_out, 1);
    }
    ggml_tensor* y = mul_mat_f32acc(ctx, k2, cols);  // [C_out, T_out, N]
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

ggml_tensor* conv_1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                               int padding, int dilation) {
    // The reshapes below require contiguous data.
    if (!ggml_is_contiguous(input)) input = ggml_cont(ctx, input);
    const int64_t T = input->ne[0], C = input->ne[1], N = input->ne[2];
    // Channels move to the unfold's batch dimension, so each is unfolded separately with a single
    // input channel. That uses up the batch slot, hence the other route for N > 1.
    if (N == 1) {
        ggml_tensor* x = ggml_reshape_4d(ctx, input, T, 1, C, 1);
        ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
        // cols [K, T_out, C] times kernel [K, 1, C] per channel -> [T_out, 1, C]
        ggml_tensor* y = mul_mat_f32acc(ctx, cols, kernel);
        return ggml_reshape_3d(ctx, y, y->ne[0], C, 1);
    }
    // Treated as an image of height 1; stride 1, padding 0 and dilation 1 on that axis keep the
    // height at 1.
    ggml_tensor* x = ggml_reshape_4d(ctx, input, T, 1, C, N);
    ggml_tensor* k = ggml_reshape_4d(ctx, kernel, kernel->ne[0], 1, 1, C);
    ggml_tensor* y = conv_depthwise_direct(ctx, k, x, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], C, N);
}

ggml_tensor* conv_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1,
                                   int p0, int p1, int d0, int d1) {
    if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, kernel, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t C = scale->ne[0];
    // Shape [1, C] lines the factors up with the channel dimension and broadcasts them over time;
    // a plain [C] would be matched against T.
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, C));
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, C));
}

bool env_override(const char* force_var, const char* disable_var, bool default_value) {
    if (env_on(force_var)) return true;
    if (env_on(disable_var)) return false;
    return default_value;
}

bool use_direct_pw_conv(const char* device_name) {
    // The match is case-sensitive, and a null name counts as not Vulkan.
    const bool vulkan = device_name && std::strstr(device_name, "Vulkan");
    return env_override("TALEVERK_CONV_DIRECT_PW", "TALEVERK_CONV_NO_DIRECT_PW", !vulkan);
}

void sinusoidal_position_table(std::vector<float>& out, int dim, int count) {
    out.assign(size_t(dim > 0 ? dim : 0) * (count > 0 ? count : 0), 0.0f);
    // With dim 2 or 3, h - 1 would be zero and the frequency a division by zero, so such tables
    // stay all zeros.
    if (dim < 4 || count < 1) return;
    const int h = dim / 2;
    for (int j = 0; j < count; ++j) {
        float* row = &out[size_t(j) * dim];
        for (int i = 0; i < h; ++i) {
            // Frequencies fall from 1 to 1/10000 inclusive. For dim 4, row 0 is sin(1),
            // sin(0.0001), cos(1), cos(0.0001); an odd dim leaves its last column zero.
            const double freq = std::exp(-std::log(10000.0) * i / (h - 1));
            row[i] = float(std::sin((j + 1) * freq));
            row[h + i] = float(std::cos((j + 1) * freq));
        }
    }
}

ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                          float scale, bool flash) {
    const int64_t hd = q->ne[0], heads = q->ne[1], T = q->ne[2], B = q->ne[3];
    auto view_by_head = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };  // [hd, T, heads, B]
    // long_attention takes no mask, so it is tried only without one. When it returns null, the
    // usual path below makes the contiguous copies.
    if (mask == nullptr)
        if (ggml_tensor* att = long_attention(ctx, view_by_head(q), view_by_head(k), view_by_head(v), scale))
            return ggml_reshape_3d(ctx, att, hd * heads, T, B);
    auto by_head = [&](ggml_tensor* t) { return ggml_cont(ctx, view_by_head(t)); };
    ggml_tensor* qp = by_head(q);
    ggml_tensor* kp = by_head(k);
    ggml_tensor* vp = by_head(v);
    ggml_tensor* att;
    if (flash) {
        att = ggml_flash_attn_ext(ctx, qp, kp, vp, mask, scale, 0.0f, 0.0f);  // [hd, heads, T, B]
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    } else {
        // Keys come first so that T_k is innermost, the dimension soft-max normalises over. The
        // scale applies to the scores before the mask is added, so mask values are not scaled.
        ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kp, qp), mask, scale, 0.0f);  // [T_k, T, heads, B]
        // Values are turned to have T_k innermost too, since the product with the probabilities
        // sums over that dimension.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vp, 1, 0, 2, 3));                      // [T_k, hd, heads, B]
        att = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));          // [hd, heads, T, B]
    }
    return ggml_reshape_3d(ctx, att, hd * heads, T, B);
}

void fill_position_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d_model, int32_t rows,
                         int32_t centre) {
    const int32_t half = d_model / 2;
    inv_freq.resize(static_cast<size_t>(half));
    for (int32_t k = 0; k < half; ++k)
        inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * (-9.2103405f / static_cast<float>(d_model)));
    table.assign(static_cast<size_t>(rows) * d_model, 0.0f);
    for (int32_t i = 0; i < rows; ++i) {
        // Distances run downwards: centre 2 with 5 rows gives 2, 1, 0, -1, -2.
        const float p = static_cast<float>(centre - i);
        float* row = table.data() + static_cast<size_t>(i) * d_model;
        // For d_model 4 the frequencies are 1 and about 0.01, so distance 2 gives sin(2), cos(2),
        // sin(0.02), cos(0.02). An odd d_model keeps a zero in its last column.
        for (int32_t k = 0; k < half; ++k) {
            row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

}  // namespace tvk
