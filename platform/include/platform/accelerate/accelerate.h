#pragma once
// FFT and matrix products for the signal front ends. FFTW3 sits under the
// FFT; the matrix products are plain loops of our own that allocate nothing
// hidden and start no threads, so a product can fail only with
// std::bad_alloc (never by waiting for memory) and never competes with the
// caller's threads. Nothing of FFTW leaks through this header.
#include <complex>
#include <cstddef>
#include <memory>

namespace platform::accelerate {

// Forward real-to-complex DFT of a fixed length n (any n >= 1, fastest for
// powers of two): out[k] = sum_j in[j] * exp(-2*pi*i*j*k/n), k = 0 .. n/2.
// The result is the plain DFT (no scaling). A plan is immutable once made:
// any number of threads may call forward() on one plan at once.
template <class T>
class RealFft {
public:
    // Null when n < 1 or the planner fails.
    static std::unique_ptr<RealFft> create(int n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }
    // in: size() values; out: bins() values. Either may be unaligned.
    void forward(const T* in, std::complex<T>* out) const;

private:
    struct Plan;
    RealFft(int n, Plan* plan) : n_(n), plan_(plan) {}
    int n_;
    Plan* plan_;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

enum class Layout { row_major, col_major };
enum class Trans { no, yes };

// C = alpha * op(A) * op(B) + beta * C, op(A) m x k, op(B) k x n, C m x n,
// with the leading dimensions of the layout (BLAS sgemm).
void sgemm(Layout layout, Trans trans_a, Trans trans_b, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);

// y = alpha * op(A) * x + beta * y, A m x n with leading dimension lda in the
// layout; op(A) is m x n (y has m values) or n x m when transposed (BLAS sgemv).
void sgemv(Layout layout, Trans trans_a, int m, int n, float alpha, const float* a, int lda,
           const float* x, float beta, float* y);

}  // namespace platform::accelerate
