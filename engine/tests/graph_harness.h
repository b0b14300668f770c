#pragma once
// A ggml context whose tensors hold their data, graphs computed on the CPU
// backend, and seeded random fills: enough to check graph builders against
// plain loops.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "backend.h"
#include "block_references.h"

namespace tvk_test {

class Graph {
public:
    explicit Graph(size_t mem = size_t(96) << 20) {
        ggml_init_params p{mem, nullptr, false};
        ctx_ = ggml_init(p);
        cpu_ = tvk::cpu_backend_new();
        tvk::set_threads_of(cpu_, 1);
    }
    ~Graph() {
        ggml_backend_free(cpu_);
        ggml_free(ctx_);
    }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    // The threads the CPU backend computes with (1 unless set).
    void set_threads(int n) { tvk::set_threads_of(cpu_, n); }
    ggml_backend_t backend() const { return cpu_; }

    // A tensor of the given shape (innermost first) filled from values.
    ggml_tensor* tensor(std::vector<int64_t> ne, const std::vector<float>& values,
                        ggml_type type = GGML_TYPE_F32) {
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
        if (size_t(ggml_nelements(t)) != values.size()) throw std::logic_error("tensor: size mismatch");
        if (type == GGML_TYPE_F32) {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), int64_t(values.size()));
        } else {
            throw std::logic_error("tensor: type");
        }
        return t;
    }
    ggml_tensor* random(std::vector<int64_t> ne, std::vector<float>& values, float amp = 0.5f,
                        ggml_type type = GGML_TYPE_F32) {
        int64_t n = 1;
        for (auto d : ne) n *= d;
        values.resize(size_t(n));
        std::uniform_real_distribution<float> u(-amp, amp);
        for (auto& v : values) v = u(rng_);
        if (type == GGML_TYPE_F16) {  // keep the reference on the rounded values
            for (auto& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        return tensor(ne, values, type);
    }
    ggml_tensor* random(std::vector<int64_t> ne, float amp = 0.5f, ggml_type type = GGML_TYPE_F32) {
        std::vector<float> v;
        return random(ne, v, amp, type);
    }

    // Computes the graph ending in out and returns out's values as floats.
    std::vector<float> compute(ggml_tensor* out) {
        if (out->type != GGML_TYPE_F32) out = ggml_cast(ctx_, out, GGML_TYPE_F32);
        if (!ggml_is_contiguous(out)) out = ggml_cont(ctx_, out);
        ggml_cgraph* gf = ggml_new_graph_custom(ctx_, 16384, false);
        ggml_build_forward_expand(gf, out);
        if (ggml_backend_graph_compute(cpu_, gf) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
        const auto* p = static_cast<const float*>(out->data);
        return std::vector<float>(p, p + ggml_nelements(out));
    }
    // Computes a graph the caller built (cache writes expanded into it).
    void compute_graph(ggml_cgraph* gf) {
        if (ggml_backend_graph_compute(cpu_, gf) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
    }
    // Values of a tensor already computed (or an input).
    static std::vector<float> values(const ggml_tensor* t) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F16)
            ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), v.data(), int64_t(v.size()));
        else
            std::memcpy(v.data(), t->data, v.size() * sizeof(float));
        return v;
    }

private:
    ggml_context* ctx_;
    ggml_backend_t cpu_;
    std::mt19937 rng_{20261215};
};

// Weights in a backend buffer (as a model holds them), for graphs computed
// through a backend scheduler: tensors are declared first, then uploaded.
class BackendWeights {
public:
    BackendWeights() {
        ggml_init_params p{ggml_tensor_overhead() * 256, nullptr, true};
        ctx_ = ggml_init(p);
    }
    ~BackendWeights() {
        if (buf_) ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    BackendWeights(const BackendWeights&) = delete;
    BackendWeights& operator=(const BackendWeights&) = delete;

    ggml_tensor* tensor(std::vector<int64_t> ne, const std::vector<float>& values) {
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        pending_.emplace_back(t, values);
        return t;
    }
    ggml_tensor* random(std::vector<int64_t> ne, std::vector<float>& values, float amp = 0.5f) {
        int64_t n = 1;
        for (auto d : ne) n *= d;
        values.resize(size_t(n));
        std::uniform_real_distribution<float> u(-amp, amp);
        for (auto& v : values) v = u(rng_);
        return tensor(ne, values);
    }
    void upload(ggml_backend_t backend) {
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        for (auto& [t, v] : pending_) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }

private:
    ggml_context* ctx_;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending_;
    std::mt19937 rng_{7};
};

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 1e30f;
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const float d = std::abs(a[i] - b[i]);
        if (!(d <= m)) m = d;  // NaN counts as a difference
    }
    return m;
}

}  // namespace tvk_test
