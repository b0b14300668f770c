/*
 * Converts interleaved float audio between two sample rates by feeding soxr fixed blocks of 1024
 * frames. The factory checks its arguments, opens the library and then builds the soxr handle, and
 * the object owns that handle until its destructor. Blocks go through two buffers sized at
 * creation, one for zero padding and one for output, before the result is appended to the caller's
 * vector.
 */
#include "recorder/capture/resampler.h"

#include <algorithm>
#include <cmath>

#include "audio_toolkit/audio/media_libraries.h"

namespace orvik_recorder::capture {

struct Resampler::State {
    soxr_t soxr = nullptr;
};

namespace {
// The resampler's library; create has opened it before anything below runs.
const audio_toolkit::media::Soxr& lib() { return **audio_toolkit::media::soxr(); }

// Returns null on failure, with soxr's text in `error`; a handle that came back along with an
// error is released here, so the caller has nothing to clean up.
soxr_t make(std::uint32_t in, std::uint32_t out, std::uint16_t channels, std::string* error) {
    soxr_error_t e = nullptr;
    const soxr_io_spec_t io = lib().soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = lib().soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = lib().soxr_create(in, out, channels, &e, &io, &q, nullptr);
    if (e) {
        if (error) *error = e;
        if (s) lib().soxr_delete(s);
        return nullptr;
    }
    return s;
}
}  // namespace

std::expected<std::unique_ptr<Resampler>, std::string> Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                         std::uint16_t channels) {
    if (in_rate == 0 || out_rate == 0 || channels == 0) return std::unexpected("a rate or the channel count is 0");
    // This must succeed before make runs, because lib() dereferences the result without checking
    // it.
    if (auto opened = audio_toolkit::media::soxr(); !opened)
        return std::unexpected("the resampler is not available: " + opened.error());
    std::string error;
    soxr_t s = make(in_rate, out_rate, channels, &error);
    if (!s) return std::unexpected(error);
    std::unique_ptr<Resampler> r(new Resampler());
    r->state_ = new State{s};
    r->in_rate_ = in_rate;
    r->out_rate_ = out_rate;
    r->channels_ = channels;
    r->padded_.assign(kInputBlock * channels, 0.0f);
    // The most one block can release: its own share plus the pipeline's.
    const auto most = static_cast<std::size_t>(std::ceil(static_cast<double>(kInputBlock) * out_rate / in_rate)) * 4 + 64;
    // Counted in samples: 48000 Hz to 16000 Hz gives 342 * 4 + 64 = 1432 frames, times the
    // channels.
    r->scratch_.assign(most * channels, 0.0f);
    return r;
}

Resampler::~Resampler() {
    if (state_) {
        lib().soxr_delete(state_->soxr);
        delete state_;
    }
}

std::expected<std::size_t, std::string> Resampler::process(const float* in, std::size_t frames, std::vector<float>& out) {
    // Frames past one block are ignored, so callers must split longer input. Padding counts as
    // input too: 100 frames still advance the stream by 1024.
    frames = std::min(frames, kInputBlock);
    const float* block = in;
    if (!in || frames < kInputBlock) {
        std::fill(padded_.begin(), padded_.end(), 0.0f);
        if (in) std::copy_n(in, frames * channels_, padded_.begin());
        block = padded_.data();
    }
    std::size_t total = 0;
    std::size_t consumed = 0;
    // soxr may take the block in more than one call when its output fills.
    while (consumed < kInputBlock) {
        std::size_t idone = 0, odone = 0;
        const std::size_t cap = scratch_.size() / channels_;
        soxr_error_t e = lib().soxr_process(state_->soxr, block + consumed * channels_, kInputBlock - consumed, &idone,
                                      scratch_.data(), cap, &odone);
        if (e) return std::unexpected(std::string(e));
        // Output is appended as it arrives, so frames from earlier rounds stay in `out` if a later
        // round fails.
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(odone * channels_));
        consumed += idone;
        total += odone;
        // Without this check, a call that neither takes nor gives frames would loop forever.
        if (idone == 0 && odone == 0) return std::unexpected(std::string("the resampler took no input"));
    }
    return total;
}

void Resampler::reset() { lib().soxr_clear(state_->soxr); }

}  // namespace orvik_recorder::capture
