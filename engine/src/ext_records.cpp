// Initialisers of the architecture extension records the engine's header
// declares: the head, then the kind's defaults.
#include <cstring>

#include "taleverk.h"

namespace {

// Returns null for a null record, which lets each initialiser skip its defaults with one test. The
// memset comes first because it would wipe the size and kind; fields not set afterwards stay zero.
template <class T>
T* init_ext(T* p, uint32_t kind) {
    if (p == nullptr) return nullptr;
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
    p->kind = kind;
    return p;
}

}  // namespace

extern "C" {

// Here zero is not the default, so -1 has to be stored after the clearing. A null p is handed back
// unchanged.
taleverk_parakeet_stream_ext* taleverk_parakeet_stream_ext_init(taleverk_parakeet_stream_ext* p) {
    if (init_ext(p, TALEVERK_EXT_KIND_PKST) != nullptr) p->att_context_right = -1;
    return p;
}

taleverk_parakeet_buffered_stream_ext* taleverk_parakeet_buffered_stream_ext_init(
    taleverk_parakeet_buffered_stream_ext* p) {
    // All three durations start at -1, not at the zero left by init_ext.
    if (init_ext(p, TALEVERK_EXT_KIND_PKBS) != nullptr) p->left_ms = p->chunk_ms = p->right_ms = -1;
    return p;
}

taleverk_moonshine_streaming_stream_ext* taleverk_moonshine_streaming_stream_ext_init(
    taleverk_moonshine_streaming_stream_ext* p) {
    if (init_ext(p, TALEVERK_EXT_KIND_MSST) != nullptr) p->min_decode_interval_ms = -1;
    return p;
}

taleverk_voxtral_realtime_stream_ext* taleverk_voxtral_realtime_stream_ext_init(
    taleverk_voxtral_realtime_stream_ext* p) {
    // The chained assignment gives both fields -1.
    if (init_ext(p, TALEVERK_EXT_KIND_VRST) != nullptr) p->num_delay_tokens = p->min_decode_interval_ms = -1;
    return p;
}

}  // extern "C"
