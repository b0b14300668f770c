#pragma once
// A Parakeet session: the arrays a run leaves behind, the transducer state a
// stream carries, and the caches, memo and graph the cache-aware chunk step
// keeps between chunks.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "encoder.h"
#include "handles.h"
#include "parakeet.h"
#include "session.h"

namespace tvk::parakeet {

// Per-layer encoder caches of a cache-aware stream: channel and keys and
// values [d, T_cache], time [d, Kc].
struct StreamCaches {
    ContextPtr ctx;
    BufferPtr buffer;
    std::vector<ggml_tensor*> channel, time, k, v;
    bool present = false;
};

// The last chunk graph and what it was built for.
struct ChunkGraphCache {
    bool cached = false;
    int32_t mel_frames = -1, drop = -1, memo_len = -1, kv_type = -1;
    bool masks = false;
    const StreamCaches* caches = nullptr;
    EncoderGraph graph;
    StreamCacheIo io;
};

enum StreamMode : int32_t { kNoStream = 0, kCacheAware = 1, kBuffered = 2 };

struct ParakeetSession : taleverk_session {
    explicit ParakeetSession(taleverk_model* m) : taleverk_session(m) {}
    ~ParakeetSession() override;
    void reset_streaming_state() override;

    // Results of the last run.
    std::vector<float> mel;  // num_mels rows of n_mel_frames
    int32_t n_mel_frames = 0;
    std::vector<float> pos_table, inv_freq;
    std::vector<float> enc_out;  // frames of d_model
    std::vector<DecodedToken> decoded;

    // Transducer state of a stream.
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0;
    bool first_step = true;

    // The stream.
    int32_t mode = kNoStream;
    taleverk_run_params run{};
    std::string language;
    std::vector<float> audio;
    int64_t total_samples = 0;
    int64_t dropped_samples = 0;
    std::vector<float> stream_mel;
    int32_t stream_mel_frames = 0;
    std::vector<DecodedToken> stream_tokens;
    int64_t input_us = 0;
    int64_t committed_us = 0;  // buffered streams

    // Cache-aware geometry and progress.
    int32_t right = 0, left = 0;
    int32_t first_new = 0, later_new = 0, first_total = 0, later_total = 0, first_drop = 0, later_drop = 0;
    bool first_chunk = true;
    int64_t mel_consumed = 0;
    int32_t valid_cached = 0;
    int32_t chunk_counter = 0;
    StreamCaches caches;
    ContextPtr memo_ctx;
    BufferPtr memo_buffer;
    std::vector<ggml_tensor*> pos_proj;
    int32_t pos_proj_len = -1;
    ChunkGraphCache chunk_graph;

    // Buffered geometry and progress, in absolute samples.
    int32_t win_left = 0, win_chunk = 0, win_right = 0;
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t chunk_pos = 0, left_span = 0, decode_span = 0, carry = 0;
    bool first_window_done = false;
    int32_t window_counter = 0;
    // Buffered streams drop audio no later window needs; false keeps it all.
    bool trim_buffered_audio = true;

    // The embedded diariser's stream of the last multi-talker run.
    sortformer::StreamState diar_state;

    void drop_chunk_graph();
};

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);

// The attention element type of the session's precision: 0 F32, 1 F16, 43 automatic.
int32_t session_kv_type(const taleverk_session& s);

// Allocates graph on the session's scheduler, made to fit the graph over
// the model's backends: 7 when the memory is not there (alloc_failed logged
// when it is the graph's buffers, if given), 8 with sched_failed logged when
// ggml cannot make the scheduler.
taleverk_status allocate_graph(ParakeetSession& s, const ParakeetModel& m, ggml_cgraph* graph, const char* sched_failed,
                               const char* alloc_failed);

// True (and the session marked) when the abort callback asks to stop.
bool abort_requested(ParakeetSession& s);

}  // namespace tvk::parakeet
