#pragma once
// Session bases: the per-run compute state and the result store that every
// architecture fills and the result accessors read.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "graph_memory.h"
#include "taleverk.h"

namespace tvk {

struct TokenEntry {
    int32_t id = 0;
    std::string text;
    float p = 0.0f;
    int64_t t0_ms = 0, t1_ms = 0;
    int32_t seg_index = 0, word_index = 0;
};

struct WordEntry {
    std::string text;
    int64_t t0_ms = 0, t1_ms = 0;
    int32_t seg_index = 0, first_token = 0, n_tokens = 0;
};

struct SegmentEntry {
    std::string text;
    int64_t t0_ms = 0, t1_ms = 0;
    int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0, speaker_id = 0;
};

struct SpeakerSegmentEntry {
    int64_t t0_ms = 0, t1_ms = 0;
    int32_t speaker_id = 0;
    float confidence = 0.0f;  // NaN when unknown
};

// One item of a batch run: a snapshot of the result members and its status.
struct BatchItemResult {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    std::string full_text, raw_text, detected_language;
    int32_t returned_timestamp_kind = 0;
    uint8_t has_result = 0, output_truncated = 0, output_repetition = 0;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    taleverk_status status = 0;
};

// The root of every session kind.
class SessionCore {
public:
    explicit SessionCore(taleverk_model* m) : model(m) {}
    virtual ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Drops cached streaming and per-run graph state; the base has none.
    virtual void reset_streaming_state() {}

    // Frees the compute scheduler, then the compute context.
    void release_compute();

    taleverk_model* model;
    int32_t n_threads = 0;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    bool (*abort_callback)(void* user_data) = nullptr;
    void* abort_user_data = nullptr;
    uint8_t aborted = 0;
    SchedPtr sched;
    SchedulerFit sched_fit;  // what sched was made for
    ContextPtr compute_ctx;
};

// What a live stream keeps between calls; filled by the stream functions.
struct StreamState {
    int32_t state = 0;  // 0 idle, 1 streaming, 2 finalized, 3 failed
    int32_t revision = 0;
    int32_t committed_segments = 0, committed_words = 0, committed_tokens = 0;
    int32_t error_status = 0;
    int32_t commit_policy = 0;
    int32_t agreement_n = 0;
    std::string committed_text, tentative_text;
    uint64_t full_committed_len = 0;
    std::vector<std::string> history;
};

// The stream's own copies of the begin request's strings, behind the run
// record the architecture sees; kept across clear_results.
struct StreamRequest {
    std::string language, target_language, prompt;
    std::vector<std::string> vocabulary;
    std::vector<const char*> vocabulary_ptrs;
    taleverk_run_params params{};
};

}  // namespace tvk

// The base of every speech-recognition session.
struct taleverk_session : tvk::SessionCore {
    using tvk::SessionCore::SessionCore;

    // Empties the result and the stream's text state before a run rebuilds it.
    void clear_results();
    // Empties only the result members: what a stream step calls before it
    // rebuilds the result (clear_results would drop the committed text and
    // the agreement history the core keeps across steps).
    void clear_result_fields();

    int32_t n_ctx = 0;
    int32_t precision = 0;
    std::vector<tvk::TokenEntry> tokens;
    std::vector<tvk::WordEntry> words;
    std::vector<tvk::SegmentEntry> segments;
    std::vector<tvk::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::vector<tvk::BatchItemResult> batch_results;
    std::string detected_language;
    int32_t returned_timestamp_kind = 0;
    uint8_t has_result = 0;
    uint8_t output_truncated = 0;
    uint8_t output_repetition = 0;
    tvk::StreamState stream;
    tvk::StreamRequest stream_request;
};

namespace tvk {
// The run checks a whole-buffer run and a stream begin share.
taleverk_status read_run_params(const taleverk_run_params* in, taleverk_run_params& p);
taleverk_status validate_against_model(taleverk_session& s, taleverk_run_params& p);
// 0, or 14 / 1 for an extension record the architecture does not take in scope.
taleverk_status check_extension(const taleverk_model* m, const void* extension, int32_t scope);
bool has_nonfinite(const float* samples, int32_t n);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points past U+10FFFF).
bool valid_utf8(const char* s);
}  // namespace tvk
