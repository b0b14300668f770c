// GigaAM's log-mel features on the host: uncentred frames under the file's
// window, a recursive radix-2 transform, one filterbank product and a
// clamped natural logarithm. Frames are strided over worker threads.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "backend.h"
#include "frontend/workers.h"
#include "gigaam.h"
#include "platform/accelerate/accelerate.h"

namespace tvk::gigaam {
namespace {

constexpr int kMaxTabledDft = 512;

double dft_angle(int k, int j, int n) { return -2.0 * M_PI * double(k) * double(j) / double(n); }

// The cosines and sines of the direct transform of an odd n (up to
// kMaxTabledDft), computed once per thread for each size: the same values
// the transform would compute term by term, which dominated a frame's cost.
const std::vector<double>& dft_table(int n) {
    thread_local std::map<int, std::vector<double>> tables;
    std::vector<double>& t = tables[n];
    if (t.empty()) {
        t.resize(2 * size_t(n) * size_t(n));
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) {
                const double th = dft_angle(k, j, n);
                t[2 * (size_t(k) * n + j)] = std::cos(th);
                t[2 * (size_t(k) * n + j) + 1] = std::sin(th);
            }
    }
    return t;
}

}  // namespace

void fft_radix2_dft(float* in, int n, float* out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        const std::vector<double>* table = n <= kMaxTabledDft ? &dft_table(n) : nullptr;
        for (int k = 0; k < n; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                if (table != nullptr) {
                    const double* cs = table->data() + 2 * (size_t(k) * n + j);
                    re += in[j] * cs[0];
                    im += in[j] * cs[1];
                } else {
                    const double th = dft_angle(k, j, n);
                    re += in[j] * std::cos(th);
                    im += in[j] * std::sin(th);
                }
            }
            out[2 * k] = float(re);
            out[2 * k + 1] = float(im);
        }
        return;
    }
    const int h = n / 2;
    // The halves are gathered into the scratch behind the input; their
    // transforms land in the output area beyond the first n values.
    float* gathered = in + n;
    float* e = out + 2 * n;
    float* o = e + 2 * h;
    for (int j = 0; j < h; ++j) gathered[j] = in[2 * j];
    fft_radix2_dft(gathered, h, e);
    for (int j = 0; j < h; ++j) gathered[j] = in[2 * j + 1];
    fft_radix2_dft(gathered, h, o);
    for (int k = 0; k < h; ++k) {
        const double phi = -2.0 * M_PI * double(k) / double(n);
        const float wr = float(std::cos(phi)), wi = float(std::sin(phi));
        const float ore = o[2 * k], oim = o[2 * k + 1];
        const float tr = std::fma(wr, ore, -wi * oim), ti = std::fma(wr, oim, wi * ore);
        out[2 * k] = e[2 * k] + tr;
        out[2 * k + 1] = e[2 * k + 1] + ti;
        out[2 * (k + h)] = e[2 * k] - tr;
        out[2 * (k + h) + 1] = e[2 * k + 1] - ti;
    }
}

namespace {

struct MelJob {
    const GigaamFrontend* fe;
    const float* samples;
    int32_t n_frames;
    int32_t workers;
    float* power;  // n_frames rows of n_bins
};

void gigaam_mel_worker(const MelJob& job, int w) {
    const GigaamFrontend& fe = *job.fe;
    // The recursion's output area: n values, then the two half transforms
    // of each level below (2n + n + n/2 + ... complex values fit in 4n).
    std::vector<float> frame(2 * static_cast<size_t>(fe.n_fft)), spec(8 * static_cast<size_t>(fe.n_fft));
    for (int32_t f = w; f < job.n_frames; f += job.workers) {
        std::fill(frame.begin(), frame.begin() + fe.n_fft, 0.0f);
        const float* x = job.samples + int64_t(f) * fe.hop_length;
        const int32_t L = std::min(fe.win_length, fe.n_fft);
        for (int32_t j = 0; j < L; ++j) frame[size_t(j)] = x[j] * fe.window[size_t(j)];
        fft_radix2_dft(frame.data(), fe.n_fft, spec.data());
        float* row = job.power + size_t(f) * fe.n_bins;
        for (int32_t k = 0; k < fe.n_bins; ++k) {
            const float re = spec[2 * size_t(k)], im = spec[2 * size_t(k) + 1];
            row[k] = std::fma(im, im, re * re);
        }
    }
}

}  // namespace

int compute_gigaam_mel(const GigaamFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                       int32_t& n_frames, int32_t n_threads) {
    if (samples == nullptr || fe.win_length < 1 || n < fe.win_length || fe.n_fft < 1) return 1;
    n_frames = fe.hop_length > 0 ? int32_t((n - fe.win_length) / fe.hop_length + 1) : 1;
    out.assign(size_t(fe.n_mels) * n_frames, 0.0f);
    const int32_t workers = worker_count(n_threads, n_frames);
    std::vector<float> power(static_cast<size_t>(n_frames) * fe.n_bins);
    const MelJob job{&fe, samples, n_frames, workers, power.data()};

    run_workers(workers, [&job](int w) { gigaam_mel_worker(job, w); });

    using platform::accelerate::Layout;
    using platform::accelerate::Trans;
    platform::accelerate::sgemm(Layout::row_major, Trans::no, Trans::yes, fe.n_mels, n_frames, fe.n_bins, 1.0f,
                                fe.filterbank.data(), fe.n_bins, power.data(), fe.n_bins, 0.0f, out.data(), n_frames);
    for (float& v : out) v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    return 0;
}

}  // namespace tvk::gigaam
