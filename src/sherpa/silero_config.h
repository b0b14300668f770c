#pragma once
// sherpa-onnx's Silero detector as the tests and benchmarks run it: 512-sample
// windows at 16 kHz, threshold 0.5, a quarter second of speech or silence to
// open or close a segment, one CPU thread.
#include "sherpa_onnx_c.h"

inline SherpaOnnxVadModelConfig sherpa_silero_config(const char* model) {
    SherpaOnnxVadModelConfig cfg{};
    cfg.silero_vad.model = model;
    cfg.silero_vad.threshold = 0.5f;
    cfg.silero_vad.min_silence_duration = 0.25f;
    cfg.silero_vad.min_speech_duration = 0.25f;
    cfg.silero_vad.window_size = 512;
    cfg.silero_vad.max_speech_duration = 20.0f;
    cfg.sample_rate = 16000;
    cfg.num_threads = 1;
    cfg.provider = "cpu";
    return cfg;
}
