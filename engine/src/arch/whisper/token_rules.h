#pragma once
// Token-level rules of a Whisper decoding pass and the timed segments of
// one window.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "session.h"
#include "whisper.h"

namespace tvk::whisper {

// Masks logits (V values) by the timestamp rules; nothing when !timestamps.
void apply_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool timestamps,
                           int32_t no_timestamps_id, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t initial_ts_index);
int32_t choose_greedy(const std::vector<float>& logits, float& logprob);
int32_t sample_token(const std::vector<float>& logits, std::mt19937& rng, std::vector<double>& scratch, float temperature);
// Log-probability of logits[index] under the distribution sampled at this temperature.
float token_logprob(const std::vector<float>& logits, int32_t index, float temperature);
void append_pass_token(std::vector<int32_t>& tokens, std::vector<int32_t>& text_tokens, int32_t ts_begin,
                       int32_t n_vocab, int32_t id);
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

struct WindowSegments {
    std::vector<SegmentEntry> segments;
    std::vector<std::vector<int32_t>> token_lists;
    int32_t advance = 0;  // mel frames
};
// Segment times are cut at end_ms, the end of the input.
WindowSegments build_segments(const std::vector<int32_t>& tokens, const Tokenizer& vocab, int64_t t0_ms, int32_t n_frames,
                              bool timestamps, int32_t ts_begin, int32_t n_vocab,
                              int64_t end_ms = std::numeric_limits<int64_t>::max());
std::string segment_text(const std::vector<int32_t>& tokens, size_t begin, size_t end, const Tokenizer& vocab,
                         int32_t ts_begin);
std::string raw_text_with_timestamps(const Tokenizer& vocab, const std::vector<int32_t>& tokens, int32_t ts_begin);

}  // namespace tvk::whisper
