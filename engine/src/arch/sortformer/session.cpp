// The diarisation role: the speaker count, sessions, the "SFDR" request
// check and the run over a whole buffer of samples.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "handles.h"
#include "log.h"
#include "sortformer.h"
#include "session_sched.h"

namespace tvk::sortformer {
namespace {

const SortformerModel& model_of(const taleverk_diarize_session& s) {
    return *static_cast<const SortformerModel*>(s.model);
}

// Copies the four bytes at offset 16 instead of casting, so the read needs no alignment. Neither
// null nor size is tested here, so the tests in check_ext have to come first.
uint32_t preset_of(const taleverk_ext* ext) {
    uint32_t preset = 0;
    std::memcpy(&preset, reinterpret_cast<const unsigned char*>(ext) + 16, sizeof preset);
    return preset;
}

}  // namespace

SortformerSession::~SortformerSession() {
    stream = StreamState{};
    features.clear();
}

int32_t max_speakers(const taleverk_model* model) {
    return model != nullptr ? static_cast<const SortformerModel*>(model)->core.hp.max_speakers : 0;
}

taleverk_diarize_session* new_session(taleverk_model* model) { return new SortformerSession(model); }

// No extension means preset 0. The kind and size check has to precede preset_of, which reads at a
// fixed offset; values 0 to 3 pass and 4 is refused.
taleverk_status check_ext(const DiarizeRequest& request) {
    if (request.ext == nullptr) return TALEVERK_STATUS_OK;
    if (taleverk_status st = taleverk_ext_check(request.ext, kDiarizeExtKind, kDiarizeExtMinSize)) return st;
    return preset_of(request.ext) > 3 ? TALEVERK_STATUS_INVALID_ARGUMENT : TALEVERK_STATUS_OK;
}

// The result is written only after the stream has succeeded, so an abort or a failure leaves the
// caller's result as it was.
taleverk_status diarize(taleverk_diarize_session* session, const float* samples, int32_t n_samples,
                        const DiarizeRequest& request, DiarizeResult& result) {
    // Null samples are accepted together with a count of zero.
    if (session == nullptr || session->model == nullptr || (samples == nullptr && n_samples > 0) || n_samples < 0)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<SortformerSession*>(session);
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = 1;
        return TALEVERK_STATUS_ABORTED;
    }
    if (taleverk_status st = check_ext(request)) return st;
    const int32_t preset = request.ext != nullptr ? static_cast<int32_t>(preset_of(request.ext)) : 0;
    debug::init_dump_dir();
    const SortformerModel& m = model_of(s);
    const HParams& hp = m.core.hp;
    if (!m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features, n_mels, n_frames,
                                     s.n_threads))
        return st;
    // Builds the scheduler on first use and keeps it in the session, so later runs reuse it.
    const auto ensure_sched = [&] {
        if (s.sched) return true;
        s.sched.reset(session_sched_new(s, m.selection, 8192));
        return s.sched != nullptr;
    };
    // The dump is an extra: when it succeeds, the streaming run below still follows and supplies
    // the result.
    if (const char* v = std::getenv("TALEVERK_SORTFORMER_OFFLINE_DUMP"); v != nullptr && debug::dump_enabled()) {
        s.compute_ctx.reset();
        // 16 MiB with no_alloc set: the context holds tensor and graph records, not tensor data.
        s.compute_ctx.reset(ggml_init(ggml_init_params{size_t{16} << 20, nullptr, true}));
        if (!s.compute_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
        if (!ensure_sched()) return TALEVERK_STATUS_BACKEND_ERROR;
        if (taleverk_status st = run_offline_dump(s.compute_ctx.get(), m.core, m.backend_name.c_str(), s.sched.get(),
                                                  s.n_threads, s.features, n_frames))
            return st;
    }
    const StreamConfig cfg = resolve_stream_config(hp, preset);
    if (!ensure_sched()) return TALEVERK_STATUS_BACKEND_ERROR;
    const int64_t t0 = ggml_time_us();
    // The holder points at the session's own flag, so an abort between chunks is recorded in the
    // same place as the early one above.
    const AbortHolder holder{s.abort_callback, s.abort_user_data, &s.aborted};
    if (taleverk_status st = stream_chunk(s.stream, m.core, m.backend_name.c_str(), s.sched.get(), s.n_threads, cfg,
                                          s.features.data(), n_mels, n_frames, &holder))
        return st;
    s.encode_us = ggml_time_us() - t0;
    const int32_t R = hp.subsampling_factor;
    // Feature frames are divided by the subsampling factor and rounded up: with R = 8, 101 frames
    // give 108 / 8 = 13. The cap at the rows actually emitted keeps the copy below inside
    // out_preds. stream_chunk has already refused an R below 1, so the division cannot be by zero.
    const int32_t F = std::min((n_frames + R - 1) / R, s.stream.n_out_frames);
    const size_t values = static_cast<size_t>(F) * hp.max_speakers;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {F, hp.max_speakers};
        debug::dump_host_f32("diar.probs", s.stream.out_preds.data(), static_cast<int64_t>(values), shape, 2,
                             "diarize");
    }
    result.probs.assign(s.stream.out_preds.begin(), s.stream.out_preds.begin() + static_cast<ptrdiff_t>(values));
    result.n_frames = F;
    result.n_speakers = hp.max_speakers;
    // Converts a hop in samples to milliseconds: 1280 at 16000 Hz gives 80.
    result.frame_ms = static_cast<double>(hp.frame_hop) * 1000.0 / static_cast<double>(hp.sample_rate);
    return TALEVERK_STATUS_OK;
}

const DiarizeOps& diarize_ops() {
    static const DiarizeOps ops{
        .max_speakers = &max_speakers,
        .new_session = &new_session,
        .check_ext = &check_ext,
        .diarize = &diarize,
    };
    return ops;
}

}  // namespace tvk::sortformer
