/*
 * Declares the plain C structs and functions through which the program drives sherpa-onnx's voice
 * activity detector and speaker embedding extractor. Audio goes into a detector as float samples
 * and comes out as a queue of speech segments, read from the front and popped. For embeddings,
 * samples go into a stream made by the extractor, the input is marked finished, and a vector is
 * computed from it. Objects the library hands out go back through their matching Destroy function,
 * not through free or delete.
 */
#pragma once
// Declarations of the parts of sherpa-onnx's C interface that Vokra calls
// (libsherpa-onnx-c-api.so 2.0.3 ships without a header). Layouts are the
// library's, x86-64 natural alignment.
#include <cstdint>

extern "C" {

// Field order and widths are the binary contract: 8 bytes of pointer and five 4-byte fields make
// 28, padded to 32.
struct SherpaOnnxVadModelConfigPart {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    int32_t window_size;
    float max_speech_duration;
};

// The debug field ends at byte 52, so four bytes of padding put ten_vad at 56 and the whole struct
// at 88 bytes. Zero it before filling it, so unused fields are not garbage.
struct SherpaOnnxVadModelConfig {
    SherpaOnnxVadModelConfigPart silero_vad;
    int32_t sample_rate;
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    SherpaOnnxVadModelConfigPart ten_vad;
};

// The samples pointer sits at offset 8, after padding; n counts floats, not bytes.
struct SherpaOnnxSpeechSegment {
    int32_t start;
    float* samples;
    int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                       float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(SherpaOnnxVoiceActivityDetector* p, const float* samples,
                                                   int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(SherpaOnnxVoiceActivityDetector* p);
int32_t SherpaOnnxVoiceActivityDetectorDetected(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorPop(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorClear(SherpaOnnxVoiceActivityDetector* p);
// The segment returned is the caller's to release with SherpaOnnxDestroySpeechSegment, and reading
// it does not remove it from the queue: Pop does. Check Empty before calling.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* p);
void SherpaOnnxVoiceActivityDetectorReset(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorFlush(SherpaOnnxVoiceActivityDetector* p);

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    const char* model;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* p);
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* p);
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* p);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                   const SherpaOnnxOnlineStream* stream);
// The array holds as many floats as the extractor's Dim reports and is released with
// DestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* p,
                                                                 const SherpaOnnxOnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* v);

}  // extern "C"
