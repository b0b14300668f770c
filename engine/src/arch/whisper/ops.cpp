// The Whisper family's operations table.
#include "log.h"
#include "whisper.h"
#include "whisper_session.h"
#include "run_options.h"

namespace tvk::whisper {
namespace {

taleverk_status run(taleverk_session*, const float*, int32_t, const taleverk_run_params*) {
    log(TALEVERK_LOG_ERROR, "whisper run: the decoding run is not built into this engine yet");
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace

const taleverk_arch_ops& whisper_ops() {
    static const taleverk_arch_ops ops{
        .name = "whisper",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = nullptr,
        .stream_check = nullptr,
        .stream_begin = nullptr,
        .stream_feed = nullptr,
        .stream_finalize = nullptr,
        .stream_reset = nullptr,
        .accepts_ext_kind = &accepts_ext_kind,
        .validate_run = &validate_run,
        .diarize_ops = nullptr,
        .langid_ops = nullptr,
        .vad_ops = nullptr,
    };
    return ops;
}

}  // namespace tvk::whisper
