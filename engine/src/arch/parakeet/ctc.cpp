// CTC decoding: one host matrix product for every frame, a log-soft-max per
// frame, and the greedy collapse of repeats and blanks.
#include <chrono>
#include <cmath>

#include "debug.h"
#include "decoder.h"
#include "log.h"
#include "platform/accelerate/accelerate.h"

namespace tvk::parakeet {

// Appends to out without clearing it. Each emitted token carries its class, its probability, the
// frame it starts on and a length of 1.
taleverk_status decode_ctc(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t /*n_threads*/,
                           std::vector<DecodedToken>& out) {
    if (enc == nullptr || T < 1 || width < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const CtcWeights& c = w.ctc;
    if (width != c.d) {
        log(TALEVERK_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", width, c.d);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    const int32_t C = c.n_classes;
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> L(static_cast<size_t>(T) * C);
    using platform::accelerate::Layout;
    using platform::accelerate::Trans;
    // Row-major enc (T x d) times the transposed weight (C x d) gives T rows of C scores; the zero
    // beta overwrites L.
    platform::accelerate::sgemm(Layout::row_major, Trans::no, Trans::yes, T, C, c.d, 1.0f, enc, c.d, c.weight.data(),
                                c.d, 0.0f, L.data(), C);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t k = 0; k < C; ++k) L[static_cast<size_t>(t) * C + k] += c.bias[static_cast<size_t>(k)];
    const double proj_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (int32_t t = 0; t < T; ++t) {
        float* row = L.data() + static_cast<size_t>(t) * C;
        // Subtracting the row's maximum keeps each exponential at or below 1, so none overflows. A
        // row {0, 0} has S = 2 and a shift of about 0.693, and both entries become log 0.5.
        float m = row[0];
        for (int32_t k = 1; k < C; ++k) m = std::max(m, row[k]);
        double S = 0;
        for (int32_t k = 0; k < C; ++k) S += std::exp(static_cast<double>(row[k] - m));
        const float shift = m + static_cast<float>(std::log(S));
        for (int32_t k = 0; k < C; ++k) row[k] -= shift;
    }
    if (debug::dump_enabled()) {
        const int64_t one[] = {C}, all[] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs.0", L.data(), C, one, 1, "decoder.ctc.logprobs.0");
        debug::dump_host_f32("dec.ctc.logprobs", L.data(), static_cast<int64_t>(T) * C, all, 2, "decoder.ctc.logprobs");
    }
    // Matches no class, so the first frame can emit.
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const float* row = L.data() + static_cast<size_t>(t) * C;
        const int32_t k = C == 1 ? 0 : argmax_first(row, C);
        if (k != prev && k != c.blank) out.push_back({k, std::exp(row[k]), t, 1});
        // Updated on blanks too, which lets a blank separate repeats: a, a, blank, a emits at
        // frames 0 and 3.
        prev = k;
    }
    log(TALEVERK_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms, static_cast<int>(out.size()));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
