#pragma once
// Parakeet runs: the single utterance and its result, long-form decoding
// with the voice-activity head, batches, and the two streaming modes.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/common.h"
#include "parakeet_session.h"

namespace tvk::parakeet {

struct SpeakerSupervision {
    bool mode = false;  // false: mask the mel features; true: drive the speaker kernels
    float threshold = 0.5f;
    float fill = 0.0f;
    std::vector<float> speaker_activity;
    std::vector<float> background_activity;
    std::vector<int32_t> kept_frames;
};

// ---- what the runs share
int64_t now_us();
// Copies v into an input tensor (at most its size); a null tensor is left.
void set_input(ggml_tensor* t, const std::vector<float>& v);
// The one-hot prompt of a language for `items` items, or the status and
// line (prefixed with who) of a language outside the dictionary (10) or a
// class outside the input (4).
taleverk_status fill_prompt_input(ggml_tensor* t, const ParakeetHparams& hp, const char* language, int32_t items,
                                  const char* who);

// The encoder graph's results by their dump names (inputs too for runs).
void dump_encoder_graph(const EncoderGraph& g, bool with_inputs);

// ---- the operations table's run entries
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n_items,
                          const taleverk_run_params* params);

// ---- single utterance
taleverk_status run_single(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                           const taleverk_run_params* params, const SpeakerSupervision* supervision);
taleverk_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& m, const taleverk_run_params* params,
                                      const float* enc, int32_t T, int32_t d, int32_t batch_index,
                                      const char* dump_name);
void build_result(ParakeetSession& s, const ParakeetModel& m, const taleverk_run_params* params);
// Cuts the result down to a timestamp kind (AUTO: token); the kind returned.
int32_t apply_timestamp_kind(taleverk_session& s, int32_t requested);

bool is_hidden_tag(const Tokenizer& tok, int32_t id);
void normalize_spaces(std::string& text);
int32_t lookup_prompt_id(const ParakeetHparams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t frames, int32_t items,
                         const std::vector<int32_t>& ids);

struct SubsampledLengths {
    int64_t b = 0, l1 = 0, l2 = 0, l3 = 0;
};
SubsampledLengths subsampled_lengths(const ParakeetHparams& hp, int64_t n_samples, int64_t n_mel_frames);
// Writes the padding and subsampling masks the graph has for every item and
// returns each item's encoder length min(T, L3).
std::vector<int32_t> fill_length_masks(const EncoderGraph& g, const std::vector<SubsampledLengths>& lengths,
                                       const std::vector<int32_t>& mel_frames, int32_t T);
void fill_extent_mask(ggml_tensor* t, const std::vector<int32_t>& mel_frames, int32_t divisor);
std::vector<float> fill_speaker_masks(const std::vector<float>& activity, float pad, int32_t t_pre,
                                      const std::vector<int32_t>& kept, int32_t length);
std::vector<float> fill_blocked_chunk_mask(int32_t T, int32_t C, int32_t B);
std::vector<float> fill_full_chunk_mask(int32_t T, int32_t left, int32_t right);
std::vector<float> fill_chunk_rc_mask(int32_t n, int32_t C, int32_t left, int32_t right, int32_t valid);
void reset_decoder_state(ParakeetSession& s, const ParakeetModel& m);

// ---- multi-talker
taleverk_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                                const taleverk_run_params* params);
// Stands in for the diariser's output (frames of max_speakers values) in
// the multi-talker runs that follow; an empty matrix puts the diariser back.
void set_multitalker_probs_for_testing(std::vector<float> probs);

// ---- long form
struct LongformConfig {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1, min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0, min_segment_seconds = 1.0, min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double tail_min_seconds = 0.1, tail_seconds = 0.5;
    int32_t min_block_samples = 320;
};
using Interval = std::pair<double, double>;
// (first sample, sample count)
using Segment = std::pair<int64_t, int64_t>;
using ScanFn = std::function<taleverk_status(int64_t first, int64_t count, std::vector<Interval>& speech)>;

LongformConfig make_longform_config(const ParakeetHparams& hp);
bool fits_one_segment(int64_t n_samples, const LongformConfig& c);
taleverk_status segment_longform(int64_t n_samples, const LongformConfig& c, const ScanFn& scan,
                                 std::vector<Segment>& out);
std::vector<Interval> speech_intervals(const float* probs, int64_t n, const LongformConfig& c);
std::vector<Interval> find_pauses(std::vector<Interval> intervals, const LongformConfig& c, double span);
// The voice-activity head's speech probability per encoder frame of one
// block of samples (block numbers the dumps).
taleverk_status vad_probabilities(ParakeetSession& s, const ParakeetModel& m, const float* samples, int64_t count,
                                  int32_t block, std::vector<float>& probs);
taleverk_status run_longform(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                             const taleverk_run_params* params);

// ---- streams
taleverk_status stream_check(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* stream);
taleverk_status stream_begin(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* stream);
taleverk_status stream_feed(taleverk_session* s, const float* samples, int32_t n, taleverk_stream_update* update);
taleverk_status stream_finalize(taleverk_session* s, taleverk_stream_update* update);
void stream_reset(taleverk_session* s);
bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind);

taleverk_status resolve_cache_aware_config(const ParakeetModel& m, const taleverk_stream_params* stream,
                                           int32_t& left, int32_t& right);
struct BufferedWindow {
    int32_t left = 0, chunk = 0, right = 0;
};
taleverk_status resolve_buffered_config(const ParakeetModel& m, const taleverk_stream_params* stream,
                                        BufferedWindow& out);
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m);

taleverk_status init_caches(ParakeetSession& s, const ParakeetModel& m);
taleverk_status stream_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t n_frames,
                             int32_t drop, int32_t new_frames, const float* speaker_mask, const float* background_mask,
                             int32_t mask_length);
// The offline encoder over one buffered window's mel frames, its padding
// and attention masks; the output (T frames) in the session's enc_out.
taleverk_status encode_window(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& mel, int32_t F,
                              const EncoderWindow& window, int32_t& T);
taleverk_status buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t new_samples, bool final,
                                int64_t padding);

}  // namespace tvk::parakeet
