#pragma once
// Log-mel features from 16 kHz mono float samples: the front end of most
// encoder families. Built once per model from its front-end settings and
// never changed afterwards; compute() may run from many threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::accelerate {
template <class T>
class RealFft;
}

namespace tvk {

struct MelFrontendConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";      // "none", "constant", anything else reflects
    std::string window = "hann_symmetric";  // "hann_periodic", "hamming_periodic", else symmetric Hann
    std::string normalize = "per_feature";  // "sentence_mean", "per_utterance", "global", "none", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;  // num_mels rows of n_fft/2+1, or empty for Slaney
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::vector<float> window_values;  // replaces the computed window when not empty
    bool ceil_frames = false;
};

class MelFrontend {
public:
    explicit MelFrontend(MelFrontendConfig config);

    // Features mel-major (row m holds the frames of filter m). Returns 0 on
    // success, 1 on failure (outputs untouched then). n_threads < 1 picks a
    // default; n_out_frames is read by "per_utterance" and "global" only
    // (0 or less means one frame less than computed).
    int compute(const float* samples, uint64_t n_samples, std::vector<float>& features,
                int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads = 0,
                int32_t n_out_frames = 0) const;

    const MelFrontendConfig& config() const { return cfg_; }
    int32_t n_freq() const { return n_freq_; }
    const std::vector<double>& window() const { return window_; }
    const std::vector<float>& filterbank() const { return filterbank_; }
    // Per filter: first non-zero bin (down to a multiple of 4), one past the last.
    const std::vector<int32_t>& filter_begin() const { return filter_begin_; }
    const std::vector<int32_t>& filter_end() const { return filter_end_; }

private:
    enum class Pad { none, constant, reflect };
    enum class Norm { sentence_mean, per_utterance, global, none, per_feature };

    void fft_power_generic(float* frame, float* scratch_re, float* scratch_im, float* power) const;
    void fft_rec(const float* x, int n, int stride, float* re, float* im, float* tmp_re, float* tmp_im) const;
    float log_energy(double e) const;

    MelFrontendConfig cfg_;
    Pad pad_;
    Norm norm_;
    bool pow2_;
    // The transform of a power-of-two length, planned once (plans are shared read-only).
    std::shared_ptr<const platform::accelerate::RealFft<double>> fft_;
    int32_t n_freq_;
    std::vector<double> window_;
    std::vector<float> filterbank_;
    std::vector<int32_t> filter_begin_, filter_end_;
    std::vector<float> cos_, sin_;
};

}  // namespace tvk
