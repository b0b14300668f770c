// The exported voice-activity calls: session creation, feeding whole
// windows to the architecture, reset and the result accessors.
#include "vad.h"

#include <memory>

#include "arch.h"
#include "guard.h"
#include "model.h"
#include "records.h"

namespace tvk {
namespace {

// Null means that the model cannot do voice activity, which callers report as the wrong role.
// model itself must not be null.
const VadOps* vad_ops_of(const taleverk_model* model) {
    if ((model->roles & TALEVERK_ROLE_VAD) == 0 || model->ops == nullptr) return nullptr;
    return model->ops->vad_ops;
}

// Dereferences without a test, relying on taleverk_vad_session_init to create sessions only for
// models where vad_ops_of found the ops.
const VadOps& ops_of(const taleverk_vad_session& s) { return *s.model->ops->vad_ops; }

// Drops only what the last feed produced; pending samples and the window count carry on.
void clear_result(taleverk_vad_session& s) {
    s.probs.clear();
    s.segments.clear();
    s.frame_offset = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
}

// Back to the state right after creation; reset_pending stays set when the
// architecture's reset throws.
void reset_stream(taleverk_vad_session& s) {
    s.pending.clear();
    s.windows_done = 0;
    // Raised before the call and lowered after it, so if reset_state throws, the next feed sees
    // the flag and tries the reset again.
    s.reset_pending = 1;
    ops_of(s).reset_state(&s);
    s.reset_pending = 0;
}

// Adds the samples to what was left over, processes all whole windows and keeps the rest. With a
// window of 512, 100 samples pending and 1000 new ones, 1100 make 2 windows and 76 stay for the
// next call.
taleverk_status feed(taleverk_vad_session& s, const float* samples, int32_t n_samples) {
    const int32_t w = ops_of(s).window_samples(s.model);
    clear_result(s);
    if (s.reset_pending != 0) reset_stream(s);
    // The stream-wide index of the first window this call may yield, taken before windows_done
    // grows. After 5 earlier windows it is 5.
    s.frame_offset = s.windows_done;
    if (n_samples == 0) return TALEVERK_STATUS_OK;
    s.pending.insert(s.pending.end(), samples, samples + n_samples);
    const size_t total = s.pending.size();
    // A window length of 0 or less gives no windows instead of a division by zero.
    const size_t n = w > 0 ? total / static_cast<size_t>(w) : 0;
    if (n > 0) {
        // Sized beforehand because process gets a bare pointer and a count of n windows.
        s.probs.assign(n, 0.0f);
        const taleverk_status st = ops_of(s).process(&s, s.pending.data(), static_cast<int32_t>(n), s.probs.data());
        if (st != TALEVERK_STATUS_OK) {
            // A failed call leaves no partial result. The reset also discards the pending samples
            // and starts the window count at 0 again, so the caller continues with a new stream.
            clear_result(s);
            reset_stream(s);
            return st;
        }
    }
    // Runs only after success, and removes exactly the n windows that were processed.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n * static_cast<size_t>(w)));
    s.windows_done += static_cast<int64_t>(n);
    return TALEVERK_STATUS_OK;
}

}  // namespace
}  // namespace tvk

using namespace tvk;

extern "C" {

taleverk_status taleverk_vad_get_info(const taleverk_model* model, taleverk_vad_info* info) {
    if (model == nullptr || info == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (info->struct_size < TALEVERK_VAD_INFO_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    const VadOps* ops = vad_ops_of(model);
    if (ops == nullptr) return TALEVERK_STATUS_WRONG_ROLE;
    return guarded("taleverk_vad_get_info", [&] {
        taleverk_vad_info full{};
        // The rate is the same for every model; only the window length is asked of the
        // architecture.
        full.sample_rate = 16000;
        full.window_samples = ops->window_samples(model);
        write_record(full, info);
        return TALEVERK_STATUS_OK;
    });
}

taleverk_status taleverk_vad_session_init(taleverk_model* model, const taleverk_vad_session_params* params,
                                          taleverk_vad_session** out_session) {
    // Checked on its own first so that *out_session can be set to null at once; every failure
    // after that leaves the caller with null.
    if (out_session == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (model == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const VadOps* ops = vad_ops_of(model);
    if (ops == nullptr) return TALEVERK_STATUS_WRONG_ROLE;
    taleverk_vad_session_params p{};
    if (taleverk_status st = read_record(params, TALEVERK_VAD_SESSION_PARAMS_MIN_SIZE, p)) return st;
    if (p.n_threads < 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    return guarded("taleverk_vad_session_init", [&] {
        // The unique_ptr owns the session until release, so an exception from reset_state deletes
        // it.
        std::unique_ptr<taleverk_vad_session> s(ops->create_session(model));
        if (!s) return TALEVERK_STATUS_OUT_OF_MEMORY;
        // Set before the session is handed out, because ops_of reaches the architecture through it
        // on each feed and reset.
        s->model = model;
        s->n_threads = p.n_threads;
        ops->reset_state(s.get());
        *out_session = s.release();
        return TALEVERK_STATUS_OK;
    });
}

void taleverk_vad_session_free(taleverk_vad_session* session) {
    if (session == nullptr) return;
    guarded_teardown("taleverk_vad_session_free", [&] { delete session; });
}

taleverk_status taleverk_vad_stream_feed(taleverk_vad_session* session, const float* samples, int32_t n_samples) {
    // A null pointer is accepted with a count of 0. Such a call clears the last result and sets
    // frame_offset to the next window.
    if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0))
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Refused before feed runs, so the stream and the last result stay as they were.
    if (n_samples > 0 && has_nonfinite(samples, n_samples)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const taleverk_status st = guarded("taleverk_vad_stream_feed", [&] { return feed(*session, samples, n_samples); });
    if (st == TALEVERK_STATUS_OUT_OF_MEMORY || st == TALEVERK_STATUS_BACKEND_ERROR) {
        // An exception left the stream part-way: start it again.
        clear_result(*session);
        // The reset can throw as well; reset_pending then stays set for the next feed.
        guarded_teardown("taleverk_vad_stream_feed", [&] { reset_stream(*session); });
    }
    return st;
}

// The probabilities and segments of the last feed stay readable, since reset_stream does not clear
// them.
void taleverk_vad_stream_reset(taleverk_vad_session* session) {
    if (session == nullptr) return;
    guarded_teardown("taleverk_vad_stream_reset", [&] { reset_stream(*session); });
}

// The counts describe the last feed, not the whole stream; frame_offset places them in it.
taleverk_status taleverk_vad_get_result(const taleverk_vad_session* session, taleverk_vad_result* out) {
    if (session == nullptr || out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_VAD_RESULT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_vad_result full{};
    full.n_probs = static_cast<int32_t>(session->probs.size());
    full.frame_offset = session->frame_offset;
    full.n_segments = static_cast<int32_t>(session->segments.size());
    write_record(full, out);
    return TALEVERK_STATUS_OK;
}

// Points into the session's own vector, with n_probs entries. The next feed clears or resizes that
// vector and freeing the session destroys it, so copy the values before either.
const float* taleverk_vad_probs(const taleverk_vad_session* session) {
    if (session == nullptr || session->probs.empty()) return nullptr;
    return session->probs.data();
}

taleverk_status taleverk_vad_get_segment(const taleverk_vad_session* session, int32_t index, taleverk_vad_segment* out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_VAD_SEGMENT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_vad_segment full{};
    // A null session or an index out of range is no error: the record stays zeroed and the status
    // is OK, so callers should go by n_segments. The test for a negative index has to precede the
    // cast to size_t.
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
        full.start = session->segments[static_cast<size_t>(index)].first;
        full.end = session->segments[static_cast<size_t>(index)].second;
    }
    write_record(full, out);
    return TALEVERK_STATUS_OK;
}

}  // extern "C"
