#pragma once
// The capture's resampler: libsoxr behind a fixed-block contract. Input goes
// in blocks of exactly kInputBlock frames (all channels interleaved); a
// partial block is padded with zeros; the output is time-aligned with the
// input, so its delay in output frames is 0 and the pipeline's tail comes out
// as further (zero) blocks are fed.
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace orvik_recorder::capture {

class Resampler {
public:
    static constexpr std::size_t kInputBlock = 1024;

    static std::expected<std::unique_ptr<Resampler>, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                          std::uint16_t channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Runs one block of `frames` <= kInputBlock frames (zero-padded to a
    // whole block; null input means a block of zeros) and appends the
    // frames that came out to `out`. An error is the library's text.
    std::expected<std::size_t, std::string> process(const float* in, std::size_t frames, std::vector<float>& out);
    // Output frames of delay before the input's first frame appears.
    std::size_t output_delay() const { return 0; }
    // Forgets everything fed so far.
    void reset();
    std::uint16_t channels() const { return channels_; }
    std::uint32_t in_rate() const { return in_rate_; }
    std::uint32_t out_rate() const { return out_rate_; }

private:
    Resampler() = default;
    struct State;
    State* state_ = nullptr;
    std::uint32_t in_rate_ = 0, out_rate_ = 0;
    std::uint16_t channels_ = 1;
    std::vector<float> padded_;
    std::vector<float> scratch_;
};

}  // namespace orvik_recorder::capture
