// Legacy Silero voice-activity files. The Silero family is not part of this
// build yet: such a file is refused as not implemented.
#include "arch.h"
#include "log.h"

namespace tvk::silero_vad {

taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params*, taleverk_model** out) {
    *out = nullptr;
    log(TALEVERK_LOG_ERROR, "silero_vad: %s: the Silero family is not built into this engine", path);
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace tvk::silero_vad
