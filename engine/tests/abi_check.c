/* The record layout as a C compiler sees it. */
#include <stddef.h>

#include "taleverk.h"

#define TVK_ASSERT(cond, what) _Static_assert(cond, what)
#include "abi_layout.inc"

/* Sizes seen from C, compared at run time with the C++ view. */
size_t tvk_abi_c_sizes(size_t* out, size_t cap) {
    const size_t sizes[] = {
        sizeof(taleverk_model_load_params), sizeof(taleverk_backend_init_params), sizeof(taleverk_device_info),
        sizeof(taleverk_session_params),    sizeof(taleverk_run_params),          sizeof(taleverk_stream_params),
        sizeof(taleverk_capabilities),      sizeof(taleverk_timings),             sizeof(taleverk_segment),
        sizeof(taleverk_word),              sizeof(taleverk_token),               sizeof(taleverk_speaker_segment),
        sizeof(taleverk_stream_update),     sizeof(taleverk_stream_text),         sizeof(taleverk_vad_session_params),
        sizeof(taleverk_vad_info),          sizeof(taleverk_vad_result),          sizeof(taleverk_vad_segment),
        sizeof(taleverk_ext),
    };
    size_t n = sizeof sizes / sizeof sizes[0];
    for (size_t i = 0; i < n && i < cap; ++i) out[i] = sizes[i];
    return n;
}
