// GGUF metadata readers with exact key types.
#include <limits>

#include "log.h"
#include "model.h"

namespace tvk {
namespace {

// The key's id when present with the given type; -1 absent, -2 other type.
int64_t key_of_type(const gguf_context* ctx, const char* key, gguf_type type) {
    const int64_t id = gguf_find_key(ctx, key);
    // The type is asked for only once the key is found, as a negative id names no entry. Real ids
    // are never negative, so both failure codes stay distinct from them.
    if (id < 0) return -1;
    return gguf_get_kv_type(ctx, id) == type ? id : -2;
}

// A UINT32 as int32; values past INT32_MAX would turn negative, so they
// count as the wrong type.
bool u32_as_i32(const gguf_context* ctx, int64_t id, int32_t& out) {
    const uint32_t v = gguf_get_val_u32(ctx, id);
    // 2147483647 still passes and 2147483648 is refused, with out left as it was.
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Logs and hands back the status, so a reader can fail in one return. Required values past the
// int32 range are reported through here too.
taleverk_status missing(const char* label, const char* key) {
    log(TALEVERK_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", label, key);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status wrong_optional(const char* label, const char* key) {
    log(TALEVERK_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", label, key);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

taleverk_status gguf_get_required_u32(const gguf_context* ctx, const char* key, const char* label, int32_t& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_UINT32);
    // The order of the tests matters: the value is read only when the id is valid.
    if (id < 0 || !u32_as_i32(ctx, id, out)) return missing(label, key);
    return TALEVERK_STATUS_OK;
}

taleverk_status gguf_get_required_f32(const gguf_context* ctx, const char* key, const char* label, float& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_FLOAT32);
    if (id < 0) return missing(label, key);
    out = gguf_get_val_f32(ctx, id);
    return TALEVERK_STATUS_OK;
}

taleverk_status gguf_get_required_str(const gguf_context* ctx, const char* key, const char* label, std::string& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_STRING);
    // A wrong type and a null string both end as a null pointer and share one error path.
    const char* s = id >= 0 ? gguf_get_val_str(ctx, id) : nullptr;
    if (s == nullptr) return missing(label, key);
    out = s;
    return TALEVERK_STATUS_OK;
}

taleverk_status gguf_get_optional_bool(const gguf_context* ctx, const char* key, const char* label, bool def,
                                       bool& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_BOOL);
    // Must come before the test for any negative id, since -1 is negative too. Only an absent key
    // takes the default; one of another type is an error, so a mistyped file does not pass as one
    // without the key.
    if (id == -1) {
        out = def;
        return TALEVERK_STATUS_OK;
    }
    if (id < 0) return wrong_optional(label, key);
    out = gguf_get_val_bool(ctx, id);
    return TALEVERK_STATUS_OK;
}

taleverk_status gguf_get_optional_str(const gguf_context* ctx, const char* key, const char* label,
                                      const std::string& def, std::string& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_STRING);
    if (id == -1) {
        out = def;
        return TALEVERK_STATUS_OK;
    }
    // Here id is either valid or -2, and the latter becomes the null pointer refused below.
    const char* s = id >= 0 ? gguf_get_val_str(ctx, id) : nullptr;
    if (s == nullptr) return wrong_optional(label, key);
    out = s;
    return TALEVERK_STATUS_OK;
}

// Takes INT32 only: a UINT32 key is refused even when its value would fit, unlike in
// gguf_try_get_int.
taleverk_status gguf_get_optional_i32(const gguf_context* ctx, const char* key, const char* label, int32_t def,
                                      int32_t& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_INT32);
    if (id == -1) {
        out = def;
        return TALEVERK_STATUS_OK;
    }
    if (id < 0) return wrong_optional(label, key);
    out = gguf_get_val_i32(ctx, id);
    return TALEVERK_STATUS_OK;
}

// Returns 0 when the key is absent, 1 when read, 2 when the type is wrong or the value exceeds
// int32. Nothing is logged, and out changes only on 1, so a caller can preset its default there.
int gguf_try_get_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_UINT32);
    if (id == -1) return 0;
    int32_t v = 0;
    if (id < 0 || !u32_as_i32(ctx, id, v)) return 2;
    out = v;
    return 1;
}

int gguf_try_get_f32(const gguf_context* ctx, const char* key, float& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_FLOAT32);
    if (id == -1) return 0;
    if (id < 0) return 2;
    out = gguf_get_val_f32(ctx, id);
    return 1;
}

// Looks the key up directly because two types are acceptable, which key_of_type cannot express.
// Other integer widths count as the wrong type and give 2.
int gguf_try_get_int(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return 0;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return 1;
        case GGUF_TYPE_UINT32: {
            int32_t v = 0;
            if (!u32_as_i32(ctx, id, v)) return 2;
            out = v;
            return 1;
        }
        default: return 2;
    }
}

int gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_ARRAY);
    if (id == -1) return 0;
    // The key's type says only that it is an array; the element type needs its own check before
    // strings are read from it.
    if (id < 0 || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return 2;
    // Collected apart from out, so a null element halfway through leaves the caller's list as it
    // was. An empty array returns 1 and empties out.
    std::vector<std::string> items;
    const size_t n = gguf_get_arr_n(ctx, id);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return 2;
        items.emplace_back(s);
    }
    out = std::move(items);
    return 1;
}

int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = key_of_type(ctx, key, GGUF_TYPE_ARRAY);
    if (id == -1) return 0;
    if (id < 0 || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    // Null data is accepted for an empty array, where the assignment below just clears out.
    if (n > 0 && data == nullptr) return 2;
    out.assign(data, data + n);
    return 1;
}

taleverk_status read_capability_kvs(const gguf_context* ctx, taleverk_capabilities& caps) {
    const std::pair<const char*, uint8_t taleverk_capabilities::*> keys[] = {
        {"stt.capability.translate", &taleverk_capabilities::supports_translate},
        {"stt.capability.lang_detect", &taleverk_capabilities::supports_language_detect},
        {"stt.capability.streaming", &taleverk_capabilities::supports_streaming},
    };
    // An absent key leaves its field as the caller set it. A wrong type stops the loop with
    // earlier fields already written, so caps is complete only when the status is OK.
    for (auto [key, field] : keys) {
        const int64_t id = key_of_type(ctx, key, GGUF_TYPE_BOOL);
        if (id == -1) continue;
        if (id < 0) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        caps.*field = gguf_get_val_bool(ctx, id) ? 1 : 0;
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status read_language_kvs(const gguf_context* ctx, taleverk_model& model) {
    // One list serves all three reads although it is moved from in between: a successful read
    // replaces its whole content, and after any other result it is not used.
    std::vector<std::string> list;
    int r = gguf_get_str_array(ctx, "general.languages", list);
    if (r == 2) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (r == 1) model.set_languages(std::move(list));
    r = gguf_get_str_array(ctx, "stt.translation.target_languages", list);
    if (r == 2) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (r == 1) model.set_target_languages(std::move(list));
    r = gguf_get_str_array(ctx, "stt.translation.pairs", list);
    if (r == 2) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (r == 1) model.translation_pairs = std::move(list);
    return TALEVERK_STATUS_OK;
}

bool translation_pair_allowed(const taleverk_model& model, const std::string& source, const std::string& target) {
    // A model that lists no pairs sets no restriction, so even empty languages pass here.
    if (model.translation_pairs.empty()) return true;
    if (source.empty() || target.empty()) return false;
    // Pairs are compared as whole strings in the form source>target, so "en>de" allows neither
    // "de>en" nor "EN>de".
    const std::string pair = source + ">" + target;
    for (const std::string& p : model.translation_pairs)
        if (p == pair) return true;
    return false;
}

}  // namespace tvk
