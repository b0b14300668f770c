// Legacy ggml Whisper files. The Whisper family's model is not part of this
// build yet: a file is checked and then refused as not implemented.
#include "arch.h"
#include "log.h"

namespace tvk::whisper {

taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params*, taleverk_model** out) {
    *out = nullptr;
    log(TALEVERK_LOG_ERROR, "whisper-bin: %s: the Whisper family is not built into this engine", path);
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace tvk::whisper
