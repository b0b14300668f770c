// Meta functions, record initialisers and the extension-head check.
#include <cstring>
#include <iterator>

#include "taleverk.h"

namespace {

// The position in this array is the numeric status value, because taleverk_status_string indexes
// it directly. Value 2, for instance, yields "not implemented". An entry inserted or dropped in
// the middle shifts every later message onto the wrong status, so a new text has to sit exactly at
// its status's number.
constexpr const char* kStatusText[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

// T needs a struct_size member. A null p comes back as null, which lets an initialiser test the
// result before it writes further defaults.
template <class T>
T* init_record(T* p) {
    if (p == nullptr) return nullptr;
    // The wipe has to precede the size stamp, or it would erase it. It also clears padding bytes,
    // since it covers all of sizeof(T).
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
    return p;
}

}  // namespace

extern "C" {

const char* taleverk_status_string(taleverk_status status) {
    // The unsigned cast lets one comparison reject both ends of the range: -1 becomes 4294967295
    // and gets "unknown status" like a value past the table. The returned text is a literal, so
    // callers must not free it.
    auto index = static_cast<uint32_t>(status);
    if (index >= std::size(kStatusText)) return "unknown status";
    return kStatusText[index];
}

const char* taleverk_version(void) { return "0.4.0"; }

taleverk_model_load_params* taleverk_model_load_params_init(taleverk_model_load_params* p) { return init_record(p); }

taleverk_backend_init_params* taleverk_backend_init_params_init(taleverk_backend_init_params* p) {
    // Defaults other than zero go in after init_record, which has just cleared the whole record.
    // The null test guards this write.
    if (init_record(p) != nullptr) p->allowed_backends = TALEVERK_ALLOW_ALL;
    return p;
}

taleverk_device_info* taleverk_device_info_init(taleverk_device_info* p) { return init_record(p); }
taleverk_session_params* taleverk_session_params_init(taleverk_session_params* p) { return init_record(p); }

taleverk_run_params* taleverk_run_params_init(taleverk_run_params* p) {
    // A record that was merely zeroed by hand differs from this one: its spec_k_drafts would be 0
    // instead of -1.
    if (init_record(p) != nullptr) {
        p->timestamps = TALEVERK_TIMESTAMPS_AUTO;
        p->spec_k_drafts = -1;
    }
    return p;
}

taleverk_stream_params* taleverk_stream_params_init(taleverk_stream_params* p) { return init_record(p); }
taleverk_capabilities* taleverk_capabilities_init(taleverk_capabilities* p) { return init_record(p); }
taleverk_timings* taleverk_timings_init(taleverk_timings* p) { return init_record(p); }
taleverk_segment* taleverk_segment_init(taleverk_segment* p) { return init_record(p); }
taleverk_word* taleverk_word_init(taleverk_word* p) { return init_record(p); }
taleverk_token* taleverk_token_init(taleverk_token* p) { return init_record(p); }
taleverk_speaker_segment* taleverk_speaker_segment_init(taleverk_speaker_segment* p) { return init_record(p); }
taleverk_stream_update* taleverk_stream_update_init(taleverk_stream_update* p) { return init_record(p); }
taleverk_stream_text* taleverk_stream_text_init(taleverk_stream_text* p) { return init_record(p); }
taleverk_vad_session_params* taleverk_vad_session_params_init(taleverk_vad_session_params* p) { return init_record(p); }
taleverk_vad_info* taleverk_vad_info_init(taleverk_vad_info* p) { return init_record(p); }
taleverk_vad_result* taleverk_vad_result_init(taleverk_vad_result* p) { return init_record(p); }
taleverk_vad_segment* taleverk_vad_segment_init(taleverk_vad_segment* p) { return init_record(p); }

// A null ext means no extension was supplied and passes. Otherwise the order of tests decides the
// answer: a record of the wrong kind that is also shorter than min_size reports an invalid
// argument, while the right kind at that size reports a bad struct size.
taleverk_status taleverk_ext_check(const taleverk_ext* ext, uint32_t kind, uint64_t min_size) {
    if (ext == nullptr) return TALEVERK_STATUS_OK;
    // The declared size is tested against the minimum before kind is read, so a record that claims
    // less than that is turned away on its size alone.
    if (ext->struct_size < TALEVERK_EXT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    if (ext->kind != kind) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (ext->struct_size < min_size) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    return TALEVERK_STATUS_OK;
}

}  // extern "C"
