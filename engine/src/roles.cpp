// Voice-activity sessions through the exported interface, and the helpers of
// the diarisation and language-identification roles.
#include "roles.h"

#include <cmath>
#include <limits>
#include <memory>

#include "guard.h"
#include "log.h"
#include "model.h"
#include "records.h"

namespace tvk {

// Everything is checked against a local index, and out is written after the last check, which is
// how a refused table leaves it as it was.
taleverk_status LabelTable::build(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                  const std::vector<std::string>& aliases, const char* label, LabelTable& out) {
    if (codes.empty() || codes.size() != names.size()) {
        log(TALEVERK_LOG_ERROR, "%s: label table: %zu codes vs %zu names", label, codes.size(), names.size());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const auto refuse = [&](const char* what, const std::string& item) {
        log(TALEVERK_LOG_ERROR, "%s: label table: %s '%s'", label, what, item.c_str());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    };
    std::unordered_map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return refuse("empty code at index", std::to_string(i));
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return refuse("duplicate code", codes[i]);
    }
    // A copy holding codes alone, so an alias cannot point at another alias: with code "en",
    // "eng=en" is taken but a following "english=eng" is refused.
    const std::unordered_map<std::string, int32_t> code_index = index;
    for (const std::string& entry : aliases) {
        const size_t eq = entry.find('=');
        // Splits at the first '='. The tests refuse a missing '=', an empty alias as in "=en" and
        // an empty code as in "en=".
        if (eq == std::string::npos || eq == 0 || eq + 1 >= entry.size())
            return refuse("malformed alias (want alias=code)", entry);
        const auto code = code_index.find(entry.substr(eq + 1));
        if (code == code_index.end()) return refuse("alias names an unknown code", entry);
        // Also refuses an alias spelled like a code, even for its own code ("en=en").
        if (!index.emplace(entry.substr(0, eq), code->second).second)
            return refuse("alias collides with a code or another alias", entry);
    }
    out.codes = codes;
    out.names = names;
    out.index = std::move(index);
    return TALEVERK_STATUS_OK;
}

void activity_to_speaker_segments(const float* activity, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                  std::vector<SpeakerSegmentEntry>& out) {
    out.clear();
    for (int32_t spk = 0; spk < n_speakers; ++spk) {
        int32_t start = -1;
        // Runs one step past the last frame; on is false there, so a run still open at the end
        // gets closed.
        for (int32_t f = 0; f <= n_frames; ++f) {
            // The frame test comes first and keeps the extra step from reading past the array. The
            // comparison is strict: exactly 0.5 counts as off, and so does NaN.
            const bool on = f < n_frames && activity[static_cast<size_t>(f) * n_speakers + spk] > 0.5f;
            if (on && start < 0) {
                start = f;
            } else if (!on && start >= 0) {
                // The end is exclusive. With 80 ms frames, activity in frames 3 and 4 closes at f
                // = 5 and gives 240 to 400. Both times are computed from frame indices, so
                // rounding does not add up. NaN marks that no confidence was computed.
                out.push_back({std::llround(frame_ms * start), std::llround(frame_ms * f), spk,
                               std::numeric_limits<float>::quiet_NaN()});
                start = -1;
            }
        }
    }
}

namespace {

// Null covers a missing model, a model without the VAD role and one without a table. Session
// creation refuses on null, so the code working on an existing session dereferences the result
// untested.
const VadOps* vad_ops_of(const taleverk_model* m) {
    if (m == nullptr || (m->roles & TALEVERK_ROLE_VAD) == 0 || m->ops == nullptr) return nullptr;
    return m->ops->vad_ops;
}

void reset_vad(taleverk_vad_session& s) {
    s.pending.clear();
    s.windows_done = 0;
    // Raised before the model's reset and lowered after it, so an exception in between leaves it
    // set and feed_vad resets again before it scores anything.
    s.reset_pending = 1;
    vad_ops_of(s.model)->reset_state(&s);
    s.reset_pending = 0;
}

// After a failed feed: the state right after creation, without a result.
void restore_vad(taleverk_vad_session& s) {
    s.probs.clear();
    s.segments.clear();
    s.frame_offset = 0;
    try {
        reset_vad(s);
    } catch (...) {
        // reset_pending stays set: the next feed repeats the reset.
    }
}

// Joins the samples left from the last feed with the new ones, scores the whole windows and keeps
// the rest. With W = 512, 100 pending and 1000 new samples make 1100: two windows are scored and
// 76 samples wait.
taleverk_status feed_vad(taleverk_vad_session& s, const float* samples, int32_t n) {
    const VadOps& ops = *vad_ops_of(s.model);
    const int32_t W = ops.window_samples(s.model);
    // Results cover one feed only, so even a feed of zero samples empties them.
    s.probs.clear();
    s.segments.clear();
    s.frame_offset = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
    if (s.reset_pending) reset_vad(s);
    // Stream index of this feed's first window; read after a repeated reset, which zeroes
    // windows_done, and before the count advances.
    s.frame_offset = s.windows_done;
    if (n == 0) return TALEVERK_STATUS_OK;
    try {
        std::vector<float> joined = std::move(s.pending);
        joined.insert(joined.end(), samples, samples + n);
        s.pending.clear();
        const int64_t windows = W > 0 ? static_cast<int64_t>(joined.size()) / W : 0;
        if (W > 0 && windows > 0) {
            s.probs.resize(static_cast<size_t>(windows));
            if (taleverk_status st = ops.process(&s, joined.data(), static_cast<int32_t>(windows), s.probs.data())) {
                restore_vad(s);
                return st;
            }
        }
        s.pending.assign(joined.begin() + windows * W, joined.end());
        s.windows_done += windows;
        return TALEVERK_STATUS_OK;
    } catch (...) {
        // The samples were moved out of pending, so the stream cannot go on from here; it starts
        // over, and the exception passes on to the caller.
        restore_vad(s);
        throw;
    }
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
        full.struct_size = sizeof full;
        full.sample_rate = 16000;
        full.window_samples = ops->window_samples(model);
        write_record(full, info);
        return TALEVERK_STATUS_OK;
    });
}

taleverk_status taleverk_vad_session_init(taleverk_model* model, const taleverk_vad_session_params* params,
                                          taleverk_vad_session** out_session) {
    if (out_session == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    // The handle is null from here on unless creation succeeds.
    if (model == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const VadOps* ops = vad_ops_of(model);
    if (ops == nullptr) return TALEVERK_STATUS_WRONG_ROLE;
    if (params != nullptr) {
        if (params->struct_size < TALEVERK_VAD_SESSION_PARAMS_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
        if (params->n_threads < 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    return guarded("taleverk_vad_session_init", [&] {
        // Owned here until release, so an exception from reset_state deletes the session.
        std::unique_ptr<taleverk_vad_session> s(ops->create_session(model, params));
        if (s == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
        s->model = model;
        s->n_threads = params != nullptr ? params->n_threads : 0;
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
    if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0))
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Refused before the session is touched: the last results stay and no such value reaches the
    // recurrent state.
    if (n_samples > 0 && has_nonfinite(samples, n_samples)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    return guarded("taleverk_vad_stream_feed", [&] {
        ComputeScope compute(true);
        return feed_vad(*session, samples, n_samples);
    });
}

void taleverk_vad_stream_reset(taleverk_vad_session* session) {
    if (session == nullptr) return;
    // Clears the pending samples and the window count but leaves the last feed's results readable.
    guarded_teardown("taleverk_vad_stream_reset", [&] { reset_vad(*session); });
}

taleverk_status taleverk_vad_get_result(const taleverk_vad_session* session, taleverk_vad_result* out) {
    if (session == nullptr || out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_VAD_RESULT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_vad_result full{};
    full.struct_size = sizeof full;
    full.n_probs = static_cast<int32_t>(session->probs.size());
    full.frame_offset = session->frame_offset;
    full.n_segments = static_cast<int32_t>(session->segments.size());
    write_record(full, out);
    return TALEVERK_STATUS_OK;
}

const float* taleverk_vad_probs(const taleverk_vad_session* session) {
    // Points into the session: the next feed that gets past its argument checks may move or empty
    // the array.
    return session == nullptr || session->probs.empty() ? nullptr : session->probs.data();
}

taleverk_status taleverk_vad_get_segment(const taleverk_vad_session* session, int32_t index, taleverk_vad_segment* out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_VAD_SEGMENT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_vad_segment full{};
    full.struct_size = sizeof full;
    // A null session or an index out of range is no error: the record comes back with zero times
    // and status OK.
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
        full.start = session->segments[static_cast<size_t>(index)].first;
        full.end = session->segments[static_cast<size_t>(index)].second;
    }
    write_record(full, out);
    return TALEVERK_STATUS_OK;
}

}  // extern "C"
