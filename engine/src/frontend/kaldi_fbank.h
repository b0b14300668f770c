#pragma once
// Kaldi-style log filterbank with low-frame-rate stacking and mean/variance
// normalisation, the front end of the SAN-M families. Built once per model
// and never changed, so concurrent runs may share it.
#include <cstdint>
#include <string>
#include <vector>

namespace tvk {

struct KaldiFbankConfig {
    int32_t num_mels = 80;
    int32_t sample_rate = 16000;
    int32_t frame_length = 400;
    int32_t frame_shift = 160;
    int32_t lfr_m = 1;
    int32_t lfr_n = 1;
    int32_t feature_dim = 80;  // lfr_m * num_mels
    bool upscale_samples = false;
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feature_dim values
    std::vector<float> cmvn_scale;  // feature_dim values
};

// Empty when the config is consistent; otherwise why it is not (the stacked
// width or a normalisation vector does not match the feature size). Model
// files carry these values, so a family checks them before building.
std::string check_kaldi_fbank_config(const KaldiFbankConfig& config);

struct KaldiFbank {
    explicit KaldiFbank(KaldiFbankConfig config);

    KaldiFbankConfig config;
    int32_t fft_size;             // smallest power of two >= frame_length
    std::vector<float> mel_banks;  // num_mels rows of fft_size/2 + 1
    std::vector<float> window;     // frame_length values
};

// Stacked frames, frame-major: N x feature_dim floats. Returns N; 0 (and
// empty features) on failure, including a config check_kaldi_fbank_config
// refuses.
int32_t compute_kaldi_fbank(const KaldiFbank& fbank, const float* samples, uint64_t n_samples,
                            std::vector<float>& features);

}  // namespace tvk
