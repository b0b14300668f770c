/*
 * Runs many utterances as one batch and files a result for each item it reaches in the session's
 * batch_results. Items either run one after another, decode from slices of a shared encoder
 * output, or decode in lockstep through one step graph and are recorded afterwards. The recording
 * paths use the session's single-run fields as scratch space: clear them, let a callback fill
 * them, copy them out. The lockstep decode reports 0 for finished, 1 for cut off and 2 for
 * repeating, the same codes the recording step turns into statuses.
 */
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "compute_pool.h"
#include "debug.h"
#include "graph_memory.h"
#include "frontend/workers.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk {

// Workers claim indices from a shared counter, so tasks run in no fixed order and must not depend
// on each other. A false answer makes the result false but stops nothing: the remaining indices
// still run. The worker captures locals by reference, so run_workers must not return before its
// workers are done.
bool parallel_for(int64_t n, int threads, const std::function<bool(int64_t)>& task) {
    if (n < 1) return true;
    threads = threads < 1 ? default_workers() : compute_threads(threads);
    const int workers = static_cast<int>(std::min<int64_t>(threads, n));
    std::atomic<int64_t> next{0};
    std::atomic<bool> ok{true};
    const auto worker = [&](int) {
        for (int64_t i; (i = next.fetch_add(1)) < n;)
            if (!task(i)) ok.store(false);
    };
    if (workers == 1)
        worker(0);
    else
        run_workers(workers, worker);
    return ok.load();
}

// The output is ordered item, row, frame with T values per row, while each source row is packed at
// the item's own length, hence the two strides. With rows = 2 and T = 4, row 1 of item 1 starts at
// (1 * 2 + 1) * 4 = 12. Short items keep a zero tail; long ones are cut at T.
void pack_batch_features(std::vector<float>& out, const std::vector<const float*>& items,
                         const std::vector<int32_t>& lengths, int32_t rows, int32_t T) {
    const size_t n = items.size();
    out.assign(n * static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(T, 0)), 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const int32_t len = std::min(lengths[i], T);
        for (int32_t r = 0; r < rows; ++r)
            std::copy_n(items[i] + static_cast<size_t>(r) * lengths[i], len,
                        out.begin() + static_cast<std::ptrdiff_t>((i * rows + r) * static_cast<size_t>(T)));
    }
}

namespace {

// Lengths {1, 3} with T = 3 give the rows inside, outside, outside and inside, inside, inside. A
// null tensor is skipped, so callers need not test whether their graph has a mask.
void fill_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t n, float inside, float outside) {
    if (t == nullptr) return;
    std::vector<float> m(static_cast<size_t>(n) * T);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t j = 0; j < T; ++j) m[static_cast<size_t>(r) * T + j] = j < lengths[r] ? inside : outside;
    ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(float));
}

}  // namespace

// The masked value is finite, so a softmax over a fully masked row still gives numbers where minus
// infinity would give NaN.
void fill_additive_padding_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t n) {
    fill_mask(t, lengths, T, n, 0.0f, -1e30f);
}

void fill_binary_padding_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t n) {
    fill_mask(t, lengths, T, n, 1.0f, 0.0f);
}

// Copies and leaves the session as it was; the status is the caller's, not read from the session.
BatchItemResult snapshot_result(const taleverk_session& s, taleverk_status status) {
    BatchItemResult r;
    r.segments = s.segments;
    r.words = s.words;
    r.tokens = s.tokens;
    r.speaker_segments = s.speaker_segments;
    r.full_text = s.full_text;
    r.raw_text = s.raw_text;
    r.detected_language = s.detected_language;
    r.returned_timestamp_kind = s.returned_timestamp_kind;
    r.has_result = s.has_result;
    r.output_truncated = s.output_truncated;
    r.output_repetition = s.output_repetition;
    r.mel_us = s.mel_us;
    r.encode_us = s.encode_us;
    r.decode_us = s.decode_us;
    r.status = status;
    return r;
}

// T includes the audio tokens, and 256 tokens must stay free for output: with n_ctx = 4096, T =
// 3840 passes and 3841 fails. The sum is taken in 64 bits so it cannot wrap.
bool batch_item_fits(const char* label, int32_t k, int32_t n_audio, int32_t T, int32_t n_ctx) {
    if (int64_t(T) + 256 <= int64_t(n_ctx)) return true;
    log(TALEVERK_LOG_ERROR,
        "%s run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
        "within the %d-token context (need %d). Shorten the audio (see taleverk_capabilities.max_audio_ms) or split "
        "it.",
        label, k, n_audio, T - n_audio, n_ctx, T + 256);
    return false;
}

// live, status and reasons are indexed by batch item. A dead item gets an entry with just its
// status, so the results stay aligned with the inputs; for a live one, store(i) must put its
// decode into the session before the snapshot.
void record_decoded_batch(taleverk_session& s, const std::vector<uint8_t>& live,
                          const std::vector<taleverk_status>& status, const std::vector<uint8_t>& reasons,
                          const BatchTimes& times, const std::function<void(size_t)>& store) {
    int64_t n_live = 0;
    for (uint8_t l : live) n_live += l != 0 ? 1 : 0;
    bool cut_short = false;
    for (size_t i = 0; i < live.size(); ++i) {
        // Keeps an item from inheriting its predecessor's output. batch_results is being filled
        // across these calls, so clear_results must leave it alone.
        s.clear_results();
        if (live[i] == 0) {
            BatchItemResult r;
            r.status = status[i];
            s.batch_results.push_back(std::move(r));
            continue;
        }
        store(i);
        // Reason 2 sets both flags, which is why the status choice below tests repeated first.
        const bool repeated = reasons[i] == 2, truncated = reasons[i] != 0;
        s.output_truncated = truncated ? 1 : 0;
        s.output_repetition = repeated ? 1 : 0;
        cut_short |= truncated;
        BatchItemResult r = snapshot_result(s, repeated    ? TALEVERK_STATUS_OUTPUT_REPETITION
                                               : truncated ? TALEVERK_STATUS_OUTPUT_TRUNCATED
                                                           : TALEVERK_STATUS_OK);
        // Reached only for a live item, so n_live is at least 1. The division drops the remainder:
        // 100 us over 3 items is 33 each.
        r.mel_us = times.mel_us / n_live;
        r.encode_us = times.encode_us / n_live;
        r.decode_us = times.decode_us / n_live;
        s.batch_results.push_back(std::move(r));
    }
    s.clear_results();
    s.output_truncated = cut_short ? 1 : 0;
}

namespace {

bool abort_requested(SessionCore& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

}  // namespace

// An item's failure goes into its own entry and the batch goes on; only an abort ends it early. An
// abort seen before item i adds no entry for it, while one returned by the item itself is recorded
// first.
taleverk_status run_serial_batch(taleverk_session& s, const float* const* samples, const int32_t* counts, int32_t n,
                                 const ItemRun& run_item) {
    bool cut_short = false;
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested(s)) {
            s.output_truncated = cut_short ? 1 : 0;
            return TALEVERK_STATUS_ABORTED;
        }
        s.clear_results();
        // The flag is per item inside the loop, since the snapshot copies it; each return replaces
        // it with the flag for the whole batch.
        s.output_truncated = 0;
        s.mel_us = s.encode_us = s.decode_us = 0;
        taleverk_status st = TALEVERK_STATUS_INVALID_ARGUMENT;
        if (samples[i] != nullptr && counts[i] > 0) {
            st = run_item(samples[i], counts[i]);
            cut_short |= st == TALEVERK_STATUS_OUTPUT_TRUNCATED || st == TALEVERK_STATUS_OUTPUT_REPETITION;
        }
        // A failed item that still produced a result, such as a truncated one, keeps its partial
        // output.
        if (st == TALEVERK_STATUS_OK || s.has_result) {
            s.batch_results.push_back(snapshot_result(s, st));
        } else {
            BatchItemResult empty;
            empty.status = st;
            s.batch_results.push_back(std::move(empty));
        }
        if (st == TALEVERK_STATUS_ABORTED) {
            s.output_truncated = cut_short ? 1 : 0;
            return st;
        }
    }
    s.output_truncated = cut_short ? 1 : 0;
    return TALEVERK_STATUS_OK;
}

// stride counts floats from one item's encoder output to the next. The encoder and frontend totals
// are split evenly over the n items, whatever each one's status, while decode time comes from the
// session.
taleverk_status run_encoded_batch(taleverk_session& s, int32_t n, const float* enc_out, int64_t stride,
                                  int64_t enc_total_us, int64_t frontend_total_us, const ItemDecode& decode_item) {
    const int64_t share = std::max(n, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
        s.clear_results();
        const taleverk_status st = decode_item(i, enc_out);
        BatchItemResult r = snapshot_result(s, st);
        r.mel_us = frontend_total_us / share;
        r.encode_us = enc_total_us / share;
        s.batch_results.push_back(std::move(r));
        enc_out += stride;
    }
    return TALEVERK_STATUS_OK;
}

namespace {

// Steps all items through the same position at once. It keeps a reference to the step callback,
// which must outlive it. start comes first, then grow(p) before compute(p) for rising p; argmax is
// valid until the next compute.
class EncDecDriver {
public:
    EncDecDriver(ggml_backend_sched_t sched, int32_t n_threads, const EncDecStepFn& step, int32_t cap,
                 int32_t n_items)
        : sched_(sched), n_threads_(n_threads), step_(step), cap_(cap), n_(n_items), tokens_(n_items), positions_(n_items),
          rows_(n_items), argmax_(n_items) {}

    taleverk_status start(int32_t width) {
        width_ = width;
        if (const taleverk_status st = step_(width_, io_)) return st;
        if (!allocate()) return TALEVERK_STATUS_OUT_OF_MEMORY;
        mask_.assign(static_cast<size_t>(n_) * width_, kNegInf());
        return TALEVERK_STATUS_OK;
    }

    // Doubles the width until column p fits, capped at cap_: from 64 with a cap of 200, p = 64
    // gives 128 and p = 128 gives 200. The graph is rebuilt but no token is replayed, so the KV
    // contents of earlier positions must survive the step callback.
    taleverk_status grow(int32_t p) {
        if (p < width_) return TALEVERK_STATUS_OK;
        int64_t w = static_cast<int64_t>(width_) * 2;
        while (w < cap_ && p >= w) w *= 2;
        w = std::min<int64_t>(w, cap_);
        if (w == width_) return TALEVERK_STATUS_OK;
        width_ = static_cast<int32_t>(w);
        mask_.assign(static_cast<size_t>(n_) * width_, kNegInf());
        // The new mask starts closed, so the p columns already decoded are reopened for each item.
        for (int32_t i = 0; i < n_; ++i)
            std::fill_n(mask_.begin() + static_cast<std::ptrdiff_t>(i) * width_, p, ggml_fp32_to_fp16(0.0f));
        taleverk_status st = step_(width_, io_);
        if (st == TALEVERK_STATUS_OK && !allocate()) st = TALEVERK_STATUS_OUT_OF_MEMORY;
        if (st == TALEVERK_STATUS_OUT_OF_MEMORY)
            log(TALEVERK_LOG_ERROR,
                "batched decode: step graph allocation failed — out of memory. Lower "
                "taleverk_session_params.n_ctx or the batch size.");
        return st;
    }

    taleverk_status compute(int32_t p) {
        for (int32_t i = 0; i < n_; ++i) {
            positions_[i] = p;
            rows_[i] = p;
            // Opens column p before the compute so the token can attend to itself; earlier columns
            // stay open from earlier steps.
            if (p < width_) mask_[static_cast<size_t>(i) * width_ + p] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(io_.in_tokens, tokens_.data(), 0, tokens_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.in_positions, positions_.data(), 0, positions_.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.in_kv_index, rows_.data(), 0, rows_.size() * sizeof(int64_t));
        ggml_backend_tensor_set(io_.in_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status r = compute_graph(sched_, io_.graph, n_threads_);
        if (r != GGML_STATUS_SUCCESS) {
            log(TALEVERK_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(r));
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io_.out_argmax, argmax_.data(), 0, argmax_.size() * sizeof(int32_t));
        ++steps_;
        return TALEVERK_STATUS_OK;
    }

    std::vector<int32_t>& tokens() { return tokens_; }
    int32_t argmax(int32_t i) const { return argmax_[i]; }
    int32_t steps() const { return steps_; }

private:
    static ggml_fp16_t kNegInf() { return ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()); }

    // The reset drops the previous graph's allocation, which the scheduler needs before it takes
    // another graph.
    bool allocate() {
        ggml_backend_sched_reset(sched_);
        return tvk::sched_alloc_graph(sched_, io_.graph);
    }

    ggml_backend_sched_t sched_;
    int32_t n_threads_;
    const EncDecStepFn& step_;
    int32_t cap_;
    int32_t n_;
    int32_t width_ = 0;
    int32_t steps_ = 0;
    EncDecStepIO io_;
    // One row of width_ columns per item: 0 where attention is open, minus infinity where closed.
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> tokens_, positions_;
    std::vector<int64_t> rows_;
    std::vector<int32_t> argmax_;
};

}  // namespace

// Greedy decode of one shared prompt for all items. Early error or abort returns leave n_steps and
// outcomes unwritten, and outputs may hold partial tokens.
taleverk_status encdec_batched_decode(SessionCore& s, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                      const int32_t* prompt, int32_t n_prompt, int32_t kv_width, int32_t budget,
                                      int32_t kv_cap, int32_t end_token, int32_t n_items, const uint8_t* active,
                                      std::vector<std::vector<int32_t>>& outputs, int32_t* n_steps,
                                      std::vector<uint8_t>* outcomes) {
    // Without a prompt there is no first argmax to read, and a prompt at the
    // cap would have no mask column.
    if (n_prompt < 1 || kv_width < 1 || n_prompt >= kv_cap || n_items < 0) {
        log(TALEVERK_LOG_ERROR, "batched decode: prompt of %d tokens, KV width %d and cap %d do not fit", n_prompt,
            kv_width, kv_cap);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    EncDecDriver d(sched, s.n_threads, step, kv_cap, n_items);
    if (const taleverk_status st = d.start(kv_width)) return st;
    outputs.resize(static_cast<size_t>(n_items));
    std::vector<uint8_t> done(n_items), repeated(n_items, 0);
    // Inactive items count as done from the start but still fill their row, so the graph's batch
    // size never changes.
    for (int32_t i = 0; i < n_items; ++i) done[i] = active[i] == 0;

    for (int32_t p = 0; p < n_prompt; ++p) {
        if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
        if (const taleverk_status st = d.grow(p)) return st;
        std::fill(d.tokens().begin(), d.tokens().end(), prompt[p]);
        if (const taleverk_status st = d.compute(p)) return st;
    }
    // The argmax after the last prompt token is the first output token, so it already uses one of
    // the budget.
    for (int32_t i = 0; i < n_items; ++i) {
        if (done[i]) continue;
        const int32_t t = d.argmax(i);
        if (t == end_token)
            done[i] = 1;
        else
            outputs[i].push_back(t);
    }
    if (budget >= 2) {
        // Runs at most budget - 1 steps: with n_prompt = 4 and budget = 3, p takes 4 and 5, giving
        // three tokens with the first.
        for (int32_t p = n_prompt; p <= n_prompt + budget - 2; ++p) {
            if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
            if (std::all_of(done.begin(), done.end(), [](uint8_t x) { return x != 0; })) break;
            if (p >= kv_cap) break;
            if (const taleverk_status st = d.grow(p)) return st;
            // Finished rows get the end token as filler and their argmax is ignored. An unfinished
            // item has at least one token, so back() is valid.
            for (int32_t i = 0; i < n_items; ++i) d.tokens()[i] = done[i] ? end_token : outputs[i].back();
            if (const taleverk_status st = d.compute(p)) return st;
            for (int32_t i = 0; i < n_items; ++i) {
                if (done[i]) continue;
                const int32_t t = d.argmax(i);
                if (t == end_token) {
                    done[i] = 1;
                    continue;
                }
                outputs[i].push_back(t);
                if (trim_repetition(outputs[i], "batched decode", TALEVERK_LOG_WARN)) done[i] = repeated[i] = 1;
            }
        }
    }
    if (n_steps != nullptr) *n_steps = d.steps();
    std::vector<uint8_t> result(n_items, 0);
    for (int32_t i = 0; i < n_items; ++i) {
        if (active[i] == 0) continue;
        if (repeated[i]) {
            result[i] = 2;
        } else if (!done[i]) {
            // Stopped by the budget or the KV cap without an end token. Trimming here does not
            // change the code.
            result[i] = 1;
            trim_repetition_at_budget(outputs[i], "batched decode", TALEVERK_LOG_WARN);
        }
    }
    if (outcomes != nullptr) *outcomes = std::move(result);
    return TALEVERK_STATUS_OK;
}

namespace {

std::mutex g_guard_mutex;
int g_guard_off = -1;  // -1 not read yet

bool guard_off() {
    std::lock_guard lock(g_guard_mutex);
    // The environment is read once and cached under the mutex; later changes to it have no effect
    // until the reset below.
    if (g_guard_off < 0) g_guard_off = env_flag("TALEVERK_NO_REPETITION_GUARD") ? 1 : 0;
    return g_guard_off == 1;
}

// The block length whose repeats fill the list's tail, or 0.
int32_t repeating_block(const std::vector<int32_t>& t, int32_t max_b, int32_t mul, int32_t lo, int32_t hi,
                        int32_t min_repeats) {
    const size_t n = t.size();
    for (int32_t b = 1; b <= max_b; ++b) {
        // The tail must cover span tokens in whole blocks. With trim_repetition's limits, b = 10
        // needs 8 repeats (80 tokens) and b = 100 needs the minimum of 4 (400).
        const int32_t span = std::clamp(mul * b, lo, hi);
        const int32_t repeats = std::max((span + b - 1) / b, min_repeats);
        const size_t L = static_cast<size_t>(b) * repeats;
        // A longer block can need a shorter tail, 70 tokens for b = 7 but 64 for b = 8, so the
        // search goes on.
        if (n < L) continue;
        bool periodic = true;
        // Compares each token with the one b earlier. Short blocks are tried first, so a run of
        // one token reports 1, not 2.
        for (size_t k = n - L + b; k < n && periodic; ++k) periodic = t[k] == t[k - b];
        if (periodic) return b;
    }
    return 0;
}

// Drops trailing copies of the block while two remain; the count removed.
int32_t drop_repeats(std::vector<int32_t>& t, int32_t b) {
    const size_t before = t.size();
    // One copy stays: with b = 2, the tail 5 6 5 6 5 6 becomes 5 6 and the count is 4.
    const auto bs = static_cast<size_t>(b);
    while (t.size() >= 2 * bs && std::equal(t.end() - b, t.end(), t.end() - 2 * b)) t.resize(t.size() - bs);
    return static_cast<int32_t>(before - t.size());
}

}  // namespace

void reset_repetition_guard_for_testing() {
    std::lock_guard lock(g_guard_mutex);
    g_guard_off = -1;
}

// Called after each new token during decoding; true tells the caller to stop that item. The list
// is never emptied, since one block is kept.
bool trim_repetition(std::vector<int32_t>& tokens, const char* label, int level) {
    if (guard_off()) return false;
    const int32_t b = repeating_block(tokens, 128, 8, 64, 192, 4);
    if (b == 0) return false;
    drop_repeats(tokens, b);
    log(level,
        "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
        "The transcript may be incomplete.",
        label, b, static_cast<int>(tokens.size()));
    return true;
}

// Looser limits than trim_repetition, as the decode has already ended: a single token needs 32
// repeats here instead of 64, and blocks may be up to 256 tokens long.
void trim_repetition_at_budget(std::vector<int32_t>& tokens, const char* label, int level) {
    if (guard_off()) return;
    const int32_t b = repeating_block(tokens, 256, 3, 32, 768, 3);
    if (b == 0) return;
    const int32_t removed = drop_repeats(tokens, b);
    log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label, removed, b);
}

}  // namespace tvk
