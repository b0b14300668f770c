// Legacy ggml Whisper files. The file is parsed and checked here; the
// Whisper family's model is not part of this build yet, so a well-formed
// file is then refused as not implemented.
#include "arch.h"
#include "log.h"
#include "weights.h"

namespace tvk::whisper {

taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params*, taleverk_model** out) {
    *out = nullptr;
    WhisperBinFile file;
    if (taleverk_status st = read_whisper_bin(path, file)) return st;
    log(TALEVERK_LOG_ERROR, "whisper-bin: %s: the Whisper family is not built into this engine", path);
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace tvk::whisper
