#pragma once
// The Whisper decoding run: windows, language detection, prompts, greedy
// and sampled decoding with temperature fallback, no-speech drop, abort.
#include <cstdint>
#include <vector>

#include "run_options.h"
#include "whisper.h"
#include "whisper_session.h"

namespace tvk::whisper {

taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples,
                    const taleverk_run_params* params);
// Several buffers on one session; one record per item in the batch results.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples,
                          int32_t n_items, const taleverk_run_params* params);
// Each item by the single run, in order; a failed item gets an empty record
// with its status. 13 at once when the abort callback fires between items.
taleverk_status run_batch_serial(taleverk_session* session, const float* const* samples, const int32_t* n_samples,
                                 int32_t n_items, const taleverk_run_params* params);
taleverk_status encode_window(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool first, int32_t& t_enc);
bool ensure_compute_context(WhisperSession& s, size_t bytes);
taleverk_status build_prompt(const taleverk_run_params* params, int32_t prev_id, const WhisperModel& m, int32_t eot,
                             const std::vector<int32_t>& initial_prompt, int32_t budget, std::vector<int32_t>& out);

}  // namespace tvk::whisper
