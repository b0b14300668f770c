#pragma once
// Key readers the Moonshine families share, logging under the family's
// label: optional numbers that keep the default when absent, and the
// integer lists of the file.
#include <gguf.h>

#include <cstdint>
#include <vector>

#include "taleverk.h"

namespace tvk::moonshine {

// 4 with "<label>: KV <key> has wrong type" for a key of another type.
taleverk_status optional_u32(const gguf_context* g, const char* key, const char* label, int32_t& out);
taleverk_status optional_f32(const gguf_context* g, const char* key, const char* label, float& out);
// A required array of INT32 or UINT32 values.
taleverk_status int_list(const gguf_context* g, const char* key, const char* label, std::vector<int32_t>& out);

}  // namespace tvk::moonshine
