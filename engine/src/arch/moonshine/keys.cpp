/*
 * Reads single GGUF keys for the Moonshine loaders and turns a bad key into a load error that
 * names the caller's label. A reader writes its result through out and returns a status, so
 * callers can chain reads and stop at the first failure.
 */
#include "keys.h"

#include "log.h"
#include "model.h"
#include "weights.h"

namespace tvk::moonshine {

taleverk_status optional_u32(const gguf_context* g, const char* key, const char* label, int32_t& out) {
    // Result 2 marks a key of another type; other results pass, so an absent key leaves the
    // caller's default in out.
    if (gguf_try_get_u32(g, key, out) == 2) return load_error("%s: KV %s has wrong type", label, key);
    return TALEVERK_STATUS_OK;
}

taleverk_status required_token_id(const gguf_context* g, const char* key, const char* label, int32_t& out) {
    const int64_t id = gguf_find_key(g, key);
    // The shared reader deals with a missing key or another type, including the error text.
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return gguf_get_required_u32(g, key, label, out);
    out = static_cast<int32_t>(gguf_get_val_u32(g, id));
    return TALEVERK_STATUS_OK;
}

taleverk_status optional_f32(const gguf_context* g, const char* key, const char* label, float& out) {
    if (gguf_try_get_f32(g, key, out) == 2) return load_error("%s: KV %s has wrong type", label, key);
    return TALEVERK_STATUS_OK;
}

taleverk_status int_list(const gguf_context* g, const char* key, const char* label, std::vector<int32_t>& out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return load_error("%s: missing required KV %s", label, key);
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", label, key);
    const gguf_type t = gguf_get_arr_type(g, id);
    if (t != GGUF_TYPE_INT32 && t != GGUF_TYPE_UINT32)
        return load_error("%s: KV %s array element type is not u32/i32 (got %d)", label, key, static_cast<int>(t));
    const size_t n = gguf_get_arr_n(g, id);
    // UINT32 elements have the same width and are read by their bits, so one past INT32_MAX comes
    // out negative and fails the loader's range checks.
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
    out.assign(data, data + n);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine
