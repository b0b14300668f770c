#pragma once
// The Whisper run extension record, the request check before a run, and
// the options a run derives from the record before its first window.
#include <cstdint>
#include <random>
#include <vector>

#include "taleverk.h"
#include "whisper.h"

namespace tvk::whisper {

struct RunOptions {
    taleverk_whisper_run_ext ext{};
    std::vector<float> temperatures;
    int32_t context_budget = 0;
    int32_t initial_ts_index = -1;  // -1: no limit
    int32_t prev_id = -1;           // <|startofprev|>
    std::vector<int32_t> initial_prompt;
};

bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind);
taleverk_status validate_run(taleverk_session* session, const taleverk_run_params* params);
taleverk_status encode_prefix(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out);

// The caller's record after taleverk_ext_check, or a default one.
taleverk_status effective_ext(const taleverk_run_params* params, taleverk_whisper_run_ext& out);
std::vector<float> temperature_ladder(float first, float step);
int32_t context_budget(int32_t max_prev_context_tokens, int32_t max_target_positions);
int32_t initial_timestamp_index(float max_initial_timestamp);
// seed, or one value from /dev/urandom when seed is 0.
std::mt19937 make_generator(uint32_t seed);
// The checks and derived values of a run, before its first window.
taleverk_status prepare_run_options(const WhisperModel& model, const taleverk_whisper_run_ext& ext, RunOptions& out);

// The tokenizer's end-of-text id, or 50257.
int32_t end_of_text_id(const WhisperModel& model);

}  // namespace tvk::whisper
