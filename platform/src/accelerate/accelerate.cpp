#include "platform/accelerate/accelerate.h"

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform::accelerate {
namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

template <class T>
struct Fftw;

template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using complex = fftwf_complex;
    static void* malloc(std::size_t n) { return fftwf_malloc(n); }
    static void free(void* p) { fftwf_free(p); }
    static plan make(int n, float* in, complex* out) {
        return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void execute(plan p, const float* in, complex* out) {
        fftwf_execute_dft_r2c(p, const_cast<float*>(in), out);
    }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
    static bool aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }
};

template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using complex = fftw_complex;
    static void* malloc(std::size_t n) { return fftw_malloc(n); }
    static void free(void* p) { fftw_free(p); }
    static plan make(int n, double* in, complex* out) {
        return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void execute(plan p, const double* in, complex* out) {
        fftw_execute_dft_r2c(p, const_cast<double*>(in), out);
    }
    static void destroy(plan p) { fftw_destroy_plan(p); }
    static bool aligned(const double* p) { return fftw_alignment_of(const_cast<double*>(p)) == 0; }
};

// Memory from FFTW's allocator, so it has the alignment plans are made for.
template <class T>
struct AlignedBlock {
    void* p = nullptr;
    explicit AlignedBlock(std::size_t bytes) : p(Fftw<T>::malloc(bytes)) {
        if (!p) throw std::bad_alloc();
    }
    ~AlignedBlock() { Fftw<T>::free(p); }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
};

// Per-thread aligned copies for callers whose arrays are not aligned as the
// plan expects.
template <class T>
struct Staging {
    int n = 0;
    std::unique_ptr<AlignedBlock<T>> in, out;
    void fit(int size) {
        if (size == n) return;
        in = std::make_unique<AlignedBlock<T>>(sizeof(T) * size);
        out = std::make_unique<AlignedBlock<T>>(sizeof(T) * 2 * (size / 2 + 1));
        n = size;
    }
};

// The matrix products are our own: they allocate nothing but the packed
// copies below (a failure is std::bad_alloc), start no threads, and give the
// same sums on every processor (the wide clone only runs the same lanes in
// wider registers).
#if defined(__x86_64__) && defined(__GNUC__)
#define ACC_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ACC_CLONES
#endif

typedef float v8 __attribute__((vector_size(32)));

// Eight-wide vectors pass by reference only: by value their calling
// convention would differ between the clones.
inline void load8(v8& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }

inline float sum8(const v8& v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

// out[r * 2 + s] = sum over k of a_r[k] * b_s[k], for 4 rows of a (stride
// lda) and 2 rows of b (stride ldb). The eight sums stay in registers.
ACC_CLONES void dots_4x2(const float* a, std::ptrdiff_t lda, const float* b, std::ptrdiff_t ldb, int k, float* out) {
    const float *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda, *b0 = b, *b1 = b + ldb;
    v8 c00 = {}, c01 = {}, c10 = {}, c11 = {}, c20 = {}, c21 = {}, c30 = {}, c31 = {};
    int p = 0;
    for (; p + 8 <= k; p += 8) {
        v8 y0, y1, x0, x1, x2, x3;
        load8(y0, b0 + p), load8(y1, b1 + p);
        load8(x0, a0 + p), load8(x1, a1 + p), load8(x2, a2 + p), load8(x3, a3 + p);
        c00 += x0 * y0, c01 += x0 * y1;
        c10 += x1 * y0, c11 += x1 * y1;
        c20 += x2 * y0, c21 += x2 * y1;
        c30 += x3 * y0, c31 += x3 * y1;
    }
    const v8 sums[8] = {c00, c01, c10, c11, c20, c21, c30, c31};
    const float* rows[4] = {a0, a1, a2, a3};
    const float* cols[2] = {b0, b1};
    for (int r = 0; r < 4; ++r)
        for (int s = 0; s < 2; ++s) {
            float t = sum8(sums[r * 2 + s]);
            for (int q = p; q < k; ++q) t += rows[r][q] * cols[s][q];
            out[r * 2 + s] = t;
        }
}

// out[r] = sum over k of a_r[k] * x[k], for 4 rows of a (stride lda): each
// row's sum is dot()'s, the four chains run side by side.
ACC_CLONES void dots_4x1(const float* a, std::ptrdiff_t lda, const float* x, int k, float* out) {
    const float *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda;
    v8 c0 = {}, c1 = {}, c2 = {}, c3 = {};
    int p = 0;
    for (; p + 8 <= k; p += 8) {
        v8 y, x0, x1, x2, x3;
        load8(y, x + p);
        load8(x0, a0 + p), load8(x1, a1 + p), load8(x2, a2 + p), load8(x3, a3 + p);
        c0 += x0 * y, c1 += x1 * y, c2 += x2 * y, c3 += x3 * y;
    }
    const v8 sums[4] = {c0, c1, c2, c3};
    const float* rows[4] = {a0, a1, a2, a3};
    for (int r = 0; r < 4; ++r) {
        float t = sum8(sums[r]);
        for (int q = p; q < k; ++q) t += rows[r][q] * x[q];
        out[r] = t;
    }
}

ACC_CLONES float dot(const float* a, const float* b, int k) {
    v8 acc = {};
    int p = 0;
    for (; p + 8 <= k; p += 8) {
        v8 x, y;
        load8(x, a + p), load8(y, b + p);
        acc += x * y;
    }
    float t = sum8(acc);
    for (; p < k; ++p) t += a[p] * b[p];
    return t;
}

// y[0..n) += alpha * x[0..n).
ACC_CLONES void axpy(int n, float alpha, const float* x, float* y) {
    for (int i = 0; i < n; ++i) y[i] += alpha * x[i];
}

// count rows of k values of a matrix whose element (i, q) is at
// data[i * row_stride + q * along]; rows that are not contiguous (along is
// not 1) are packed into a copy first.
struct Rows {
    const float* p;
    std::ptrdiff_t stride;
    std::vector<float> packed;

    Rows(const float* data, std::ptrdiff_t row_stride, std::ptrdiff_t along, int count, int k) : p(data), stride(row_stride) {
        if (along == 1 || k <= 1) return;
        packed.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(k));
        for (int i = 0; i < count; ++i)
            for (int q = 0; q < k; ++q) packed[static_cast<std::size_t>(i) * k + q] = data[i * row_stride + q * along];
        p = packed.data();
        stride = k;
    }
    const float* row(int i) const { return p + i * stride; }
};

// Strides of op(X) as (row, along): element (i, p) of op(X) is at
// x[i * row + p * along].
std::pair<std::ptrdiff_t, std::ptrdiff_t> strides(Layout layout, Trans t, int ld) {
    const bool by_rows = (layout == Layout::row_major) == (t == Trans::no);
    return by_rows ? std::pair<std::ptrdiff_t, std::ptrdiff_t>{ld, 1} : std::pair<std::ptrdiff_t, std::ptrdiff_t>{1, ld};
}

Trans flip(Trans t) { return t == Trans::yes ? Trans::no : Trans::yes; }

}  // namespace

template <class T>
struct RealFft<T>::Plan {
    typename Fftw<T>::plan plan;
};

template <class T>
std::unique_ptr<RealFft<T>> RealFft<T>::create(int n) {
    if (n < 1) return nullptr;
    AlignedBlock<T> in(sizeof(T) * n);
    AlignedBlock<T> out(sizeof(T) * 2 * (n / 2 + 1));
    typename Fftw<T>::plan p;
    {
        std::lock_guard lock(planner_mutex());
        p = Fftw<T>::make(n, static_cast<T*>(in.p), static_cast<typename Fftw<T>::complex*>(out.p));
    }
    if (!p) return nullptr;
    return std::unique_ptr<RealFft>(new RealFft(n, new Plan{p}));
}

template <class T>
RealFft<T>::~RealFft() {
    std::lock_guard lock(planner_mutex());
    Fftw<T>::destroy(plan_->plan);
    delete plan_;
}

template <class T>
void RealFft<T>::forward(const T* in, std::complex<T>* out) const {
    using C = typename Fftw<T>::complex;
    T* out_raw = reinterpret_cast<T*>(out);
    if (Fftw<T>::aligned(in) && Fftw<T>::aligned(out_raw)) {
        Fftw<T>::execute(plan_->plan, in, reinterpret_cast<C*>(out));
        return;
    }
    thread_local Staging<T> staging;
    staging.fit(n_);
    T* sin = static_cast<T*>(staging.in->p);
    std::copy(in, in + n_, sin);
    Fftw<T>::execute(plan_->plan, sin, static_cast<C*>(staging.out->p));
    const auto* sout = static_cast<const std::complex<T>*>(staging.out->p);
    std::copy(sout, sout + bins(), out);
}

template class RealFft<float>;
template class RealFft<double>;

void sgemm(Layout layout, Trans trans_a, Trans trans_b, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    if (m <= 0 || n <= 0) return;
    // c(i, j) = alpha * (row i of op(A)) . (row j of op(B) transposed) + beta * c(i, j)
    const auto [ci, cj] = strides(layout, Trans::no, ldc);
    const auto store = [&, ci = ci, cj = cj](int i, int j, float v) {
        float& out = c[i * ci + j * cj];
        out = beta == 0.0f ? alpha * v : alpha * v + beta * out;
    };
    if (k <= 0) {
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) store(i, j, 0.0f);
        return;
    }
    const auto [ar, aa] = strides(layout, trans_a, lda);
    const auto [br, ba] = strides(layout, flip(trans_b), ldb);
    const Rows A(a, ar, aa, m, k), B(b, br, ba, n, k);
    // Panels of B's rows that stay in the second-level cache while every
    // row of A passes them.
    const int panel = std::max(2, static_cast<int>((std::size_t{256} << 10) / (sizeof(float) * k)) & ~1);
    float block[8];
    for (int j0 = 0; j0 < n; j0 += panel) {
        const int j1 = std::min(n, j0 + panel);
        int i = 0;
        for (; i + 4 <= m; i += 4) {
            int j = j0;
            for (; j + 2 <= j1; j += 2) {
                dots_4x2(A.row(i), A.stride, B.row(j), B.stride, k, block);
                for (int r = 0; r < 4; ++r)
                    for (int s = 0; s < 2; ++s) store(i + r, j + s, block[r * 2 + s]);
            }
            for (; j < j1; ++j) {
                dots_4x1(A.row(i), A.stride, B.row(j), k, block);
                for (int r = 0; r < 4; ++r) store(i + r, j, block[r]);
            }
        }
        for (; i < m; ++i)
            for (int j = j0; j < j1; ++j) store(i, j, dot(A.row(i), B.row(j), k));
    }
}

void sgemv(Layout layout, Trans trans_a, int m, int n, float alpha, const float* a, int lda,
           const float* x, float beta, float* y) {
    if (m <= 0 || n <= 0) return;
    // op(A) has rows rows of cols values; A's rows in the layout are m of n.
    const int rows = trans_a == Trans::no ? m : n, cols = trans_a == Trans::no ? n : m;
    const auto [r, along] = strides(layout, trans_a, lda);
    for (int i = 0; i < rows; ++i) y[i] = beta == 0.0f ? 0.0f : beta * y[i];
    if (along == 1) {
        int i = 0;
        float four[4];
        for (; i + 4 <= rows; i += 4) {
            dots_4x1(a + i * r, r, x, cols, four);
            for (int q = 0; q < 4; ++q) y[i + q] += alpha * four[q];
        }
        for (; i < rows; ++i) y[i] += alpha * dot(a + i * r, x, cols);
        return;
    }
    // op(A)'s rows are strided: add each stored row times its x value.
    for (int q = 0; q < cols; ++q) axpy(rows, alpha * x[q], a + q * along, y);
}

}  // namespace platform::accelerate
