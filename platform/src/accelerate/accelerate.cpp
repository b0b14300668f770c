#include "platform/accelerate/accelerate.h"

#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <mutex>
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

CBLAS_TRANSPOSE blas_trans(Trans t) { return t == Trans::yes ? CblasTrans : CblasNoTrans; }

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
    cblas_sgemm(layout == Layout::row_major ? CblasRowMajor : CblasColMajor, blas_trans(trans_a),
                blas_trans(trans_b), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemv(Layout layout, Trans trans_a, int m, int n, float alpha, const float* a, int lda,
           const float* x, float beta, float* y) {
    cblas_sgemv(layout == Layout::row_major ? CblasRowMajor : CblasColMajor, blas_trans(trans_a), m, n,
                alpha, a, lda, x, 1, beta, y, 1);
}

}  // namespace platform::accelerate
