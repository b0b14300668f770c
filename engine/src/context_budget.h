#pragma once
// How much audio fits a model's decoder context: the context size, the
// positions a prompt and the reserved output take, the audio per context
// position and the cache elements each position costs.
#include <cstdint>

namespace tvk {

struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

}  // namespace tvk
