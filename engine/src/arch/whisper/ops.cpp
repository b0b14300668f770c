// The Whisper family's operations table.
#include "whisper.h"
#include "whisper_session.h"
#include "run_options.h"
#include "run.h"

namespace tvk::whisper {
// The table is a function-local static, built once on the first call, so the returned reference
// stays valid for the rest of the program. Null entries mark the operations Whisper does not
// provide here: streaming, diarization, language identification and voice activity detection.
const taleverk_arch_ops& whisper_ops() {
    static const taleverk_arch_ops ops{
        .name = "whisper",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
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
