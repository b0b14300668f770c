/*
 * Checks the FFT and the matrix products of platform::accelerate against plain reference versions
 * written out here. The references sum in higher precision than the float routines they judge, and
 * the DFT in long double, so the tolerances are there for the rounding of the tested code. Random
 * inputs use fixed seeds, so a failure repeats on the same build. Further tests cover refused
 * lengths, unaligned arrays and one plan shared by threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/accelerate/accelerate.h"

namespace acc = platform::accelerate;

namespace {

// The DFT as written, in long double.
std::vector<std::complex<long double>> direct_dft(const std::vector<long double>& x) {
    const size_t n = x.size();
    // The spectrum of real input is conjugate symmetric, so n / 2 + 1 bins describe it: 5 for n =
    // 8 and 8 for n = 15.
    std::vector<std::complex<long double>> out(n / 2 + 1);
    for (size_t k = 0; k < out.size(); ++k) {
        for (size_t j = 0; j < n; ++j) {
            // The angle repeats after n steps, so j * k is reduced first to keep the argument
            // within one turn, where cos and sin lose less precision. For n = 400, j = 399 and k =
            // 200 the product 79800 leaves 200, half a turn.
            long double ang = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
            out[k] += x[j] * std::complex<long double>(std::cos(ang), std::sin(ang));
        }
    }
    return out;
}

template <class T>
void check_against_direct_dft(int n, double tol) {
    // The seed depends on n alone, so the float and double runs of one length draw the same
    // numbers.
    std::mt19937 rng(1234 + n);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> in(n);
    std::vector<long double> ref_in(n);
    // Assigns from right to left: the reference gets the value already rounded to T, so input
    // rounding does not count as an error of the transform.
    for (int i = 0; i < n; ++i) ref_in[i] = in[i] = static_cast<T>(u(rng));
    auto fft = acc::RealFft<T>::create(n);
    ASSERT_NE(fft, nullptr);
    // Stops here on a wrong bin count, since the loop below indexes both `out` and `ref` by it.
    ASSERT_EQ(fft->bins(), n / 2 + 1);
    std::vector<std::complex<T>> out(fft->bins());
    fft->forward(in.data(), out.data());
    auto ref = direct_dft(ref_in);
    for (int k = 0; k < fft->bins(); ++k) {
        EXPECT_NEAR(out[k].real(), static_cast<double>(ref[k].real()), tol) << "n=" << n << " k=" << k;
        EXPECT_NEAR(out[k].imag(), static_cast<double>(ref[k].imag()), tol) << "n=" << n << " k=" << k;
    }
}

TEST(RealFft, MatchesDirectDft) {
    // Besides powers of two, the lengths include 1, the odd 15, and 400, which has the factor 25.
    for (int n : {1, 2, 8, 400, 512, 1024, 15}) {
        check_against_direct_dft<double>(n, 1e-9);
        check_against_direct_dft<float>(n, 2e-4);
    }
}

TEST(RealFft, RefusesEmptyLength) {
    EXPECT_EQ(acc::RealFft<double>::create(0), nullptr);
    EXPECT_EQ(acc::RealFft<float>::create(-4), nullptr);
}

TEST(RealFft, UnalignedArraysGiveTheSameResult) {
    const int n = 256;
    auto fft = acc::RealFft<double>::create(n);
    // One element more than n, so that n values remain when reading starts at index 1.
    std::vector<double> buf(n + 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (auto& v : buf) v = u(rng);
    // `b` has a spare element in front: its bin k lands at index k + 1, while `a` holds the result
    // for the same values from an unshifted copy.
    std::vector<std::complex<double>> a(fft->bins()), b(fft->bins() + 1);
    std::vector<double> copy(buf.begin() + 1, buf.end());
    fft->forward(copy.data(), a.data());
    fft->forward(buf.data() + 1, b.data() + 1);  // off by one element from the allocation
    // Compares exactly, without a tolerance: where the arrays start must not change a single bit.
    for (int k = 0; k < fft->bins(); ++k) EXPECT_EQ(a[k], b[k + 1]);
}

TEST(RealFft, OnePlanSharedByThreads) {
    const int n = 512;
    auto fft = acc::RealFft<double>::create(n);
    std::vector<double> in(n);
    for (int i = 0; i < n; ++i) in[i] = std::sin(0.1 * i) + 0.25 * std::cos(0.37 * i);
    std::vector<std::complex<double>> want(fft->bins());
    // The expected result is computed before any thread starts, so it comes from a plan nobody
    // else is using.
    fft->forward(in.data(), want.data());
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the counts are read only
    // after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::complex<double>> got(fft->bins());
            for (int r = 0; r < 50; ++r) {
                fft->forward(in.data(), got.data());
                if (got != want) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Element (i, j) of a matrix stored with leading dimension ld.
float at(const std::vector<float>& m, acc::Layout layout, int ld, int i, int j) {
    return layout == acc::Layout::row_major ? m[i * ld + j] : m[j * ld + i];
}

TEST(Sgemm, MatchesNaiveProductInEveryForm) {
    struct Case {
        acc::Layout layout;
        acc::Trans ta, tb;
        float alpha, beta;
    };
    const Case cases[] = {
        {acc::Layout::row_major, acc::Trans::no, acc::Trans::no, 1, 0},
        {acc::Layout::row_major, acc::Trans::no, acc::Trans::yes, 1, 0},
        {acc::Layout::row_major, acc::Trans::yes, acc::Trans::no, 0.5f, 2},
        {acc::Layout::col_major, acc::Trans::no, acc::Trans::no, 1, 1},
        {acc::Layout::col_major, acc::Trans::yes, acc::Trans::yes, -1, 0},
    };
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-1, 1);
    // Small, and with rows so long that B's rows come in several panels.
    for (const auto& [m, n, k] : {std::tuple{7, 5, 13}, std::tuple{9, 15, 9001}})
    for (const auto& c : cases) {
        // op(A) is m x k: A itself is stored as m x k, or k x m when transposed.
        const int a_rows = c.ta == acc::Trans::no ? m : k, a_cols = c.ta == acc::Trans::no ? k : m;
        const int b_rows = c.tb == acc::Trans::no ? k : n, b_cols = c.tb == acc::Trans::no ? n : k;
        const bool row = c.layout == acc::Layout::row_major;
        // The leading dimension is the stride between rows in row-major order and between columns
        // in column-major order, here without padding. For m = 7 and k = 13 in row-major order,
        // lda is 13 for a plain A and 7 for a transposed one.
        const int lda = row ? a_cols : a_rows, ldb = row ? b_cols : b_rows, ldc = row ? n : m;
        std::vector<float> a(a_rows * a_cols), b(b_rows * b_cols), cm(m * n);
        for (auto& v : a) v = u(rng);
        for (auto& v : b) v = u(rng);
        for (auto& v : cm) v = u(rng);
        // Copied before the call because sgemm overwrites `cm`. The random start values matter:
        // they must vanish when beta is 0 and be scaled in when it is 1 or 2.
        std::vector<float> want = cm;
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int p = 0; p < k; ++p) {
                    // A transposed operand is read with its indices swapped, which gives op(A)
                    // without building a second matrix.
                    float av = c.ta == acc::Trans::no ? at(a, c.layout, lda, i, p) : at(a, c.layout, lda, p, i);
                    float bv = c.tb == acc::Trans::no ? at(b, c.layout, ldb, p, j) : at(b, c.layout, ldb, j, p);
                    s += double(av) * bv;
                }
                float& w = row ? want[i * ldc + j] : want[j * ldc + i];
                w = float(c.alpha * s + c.beta * w);
            }
        }
        acc::sgemm(c.layout, c.ta, c.tb, m, n, k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, cm.data(), ldc);
        // The tolerance grows with the square root of the number of terms, roughly as rounding
        // errors of random sign add up: about 3.6e-5 for k = 13 and 9.5e-4 for k = 9001.
        for (int i = 0; i < m * n; ++i) EXPECT_NEAR(cm[i], want[i], 1e-5 * std::sqrt(float(k))) << i;
    }
}

TEST(Sgemv, MatchesNaiveProductInEveryForm) {
    struct Case {
        acc::Layout layout;
        acc::Trans ta;
        float alpha, beta;
    };
    const Case cases[] = {
        {acc::Layout::row_major, acc::Trans::no, 1, 1},
        {acc::Layout::row_major, acc::Trans::yes, 0.5f, 0},
        {acc::Layout::col_major, acc::Trans::no, -1, 2},
        {acc::Layout::col_major, acc::Trans::yes, 1, 0},
    };
    const int m = 6, n = 11;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const auto& c : cases) {
        const bool row = c.layout == acc::Layout::row_major;
        const int lda = row ? n : m;
        // A is stored as m x n in both forms; transposing only swaps the vector lengths. Plain, x
        // has 11 elements and y has 6; transposed, x has 6 and y has 11.
        const int xs = c.ta == acc::Trans::no ? n : m, ys = c.ta == acc::Trans::no ? m : n;
        std::vector<float> a(m * n), x(xs), y(ys);
        for (auto& v : a) v = u(rng);
        for (auto& v : x) v = u(rng);
        for (auto& v : y) v = u(rng);
        std::vector<float> want = y;
        for (int i = 0; i < ys; ++i) {
            double s = 0;
            for (int j = 0; j < xs; ++j)
                s += double(c.ta == acc::Trans::no ? at(a, c.layout, lda, i, j) : at(a, c.layout, lda, j, i)) * x[j];
            want[i] = float(c.alpha * s + c.beta * want[i]);
        }
        acc::sgemv(c.layout, c.ta, m, n, c.alpha, a.data(), lda, x.data(), c.beta, y.data());
        // A fixed tolerance is enough here, as a sum has at most 11 terms.
        for (int i = 0; i < ys; ++i) EXPECT_NEAR(y[i], want[i], 1e-5) << i;
    }
}

}  // namespace
