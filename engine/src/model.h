#pragma once
// The model base every architecture's model derives from.
#include <ggml-backend.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "taleverk.h"

namespace tvk {
class Tokenizer;
}

struct taleverk_model {
    taleverk_model();
    virtual ~taleverk_model();
    taleverk_model(const taleverk_model&) = delete;
    taleverk_model& operator=(const taleverk_model&) = delete;

    // The model's tokenizer, or null.
    virtual const tvk::Tokenizer* tokenizer() const { return nullptr; }

    const taleverk_arch_ops* ops = nullptr;
    uint32_t roles = 0;  // TALEVERK_ROLE_*; 0 lets the role check decide
    std::string variant;
    std::string backend_name;
    ggml_backend_t backend = nullptr;  // primary backend, freed by the architecture
    taleverk_capabilities capabilities{};
    uint64_t features = 0;
    int64_t load_time_us = 0;

    // Owned storage behind capabilities.languages and .translate_target_languages.
    void set_languages(std::vector<std::string> codes);
    void set_target_languages(std::vector<std::string> codes);
    const std::vector<std::string>& languages() const { return language_strings_; }
    const std::vector<std::string>& target_languages() const { return target_strings_; }
    std::vector<std::string> translation_pairs;  // "src>dst"

    bool has_feature(int bit) const { return bit >= 0 && bit < 64 && ((features >> bit) & 1u) != 0; }
    void set_feature(int bit) { features |= uint64_t{1} << bit; }
    const char* arch_name() const { return ops != nullptr && ops->name != nullptr ? ops->name : ""; }

private:
    std::vector<std::string> language_strings_;
    std::vector<const char*> language_ptrs_;
    std::vector<std::string> target_strings_;
    std::vector<const char*> target_ptrs_;
};

namespace tvk {

// Typed GGUF key readers for load operations. Required/optional readers log
// with the label and answer 0 or 4; the three-way readers answer 0 absent,
// 1 read, 2 wrong type, and log nothing.
taleverk_status gguf_get_required_u32(const gguf_context* ctx, const char* key, const char* label, int32_t& out);
taleverk_status gguf_get_required_f32(const gguf_context* ctx, const char* key, const char* label, float& out);
taleverk_status gguf_get_required_str(const gguf_context* ctx, const char* key, const char* label, std::string& out);
taleverk_status gguf_get_optional_bool(const gguf_context* ctx, const char* key, const char* label, bool def,
                                       bool& out);
taleverk_status gguf_get_optional_str(const gguf_context* ctx, const char* key, const char* label,
                                      const std::string& def, std::string& out);
taleverk_status gguf_get_optional_i32(const gguf_context* ctx, const char* key, const char* label, int32_t def,
                                      int32_t& out);
int gguf_try_get_u32(const gguf_context* ctx, const char* key, int32_t& out);
int gguf_try_get_f32(const gguf_context* ctx, const char* key, float& out);
int gguf_try_get_int(const gguf_context* ctx, const char* key, int32_t& out);
int gguf_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// stt.capability.* booleans over the family's defaults.
taleverk_status read_capability_kvs(const gguf_context* ctx, taleverk_capabilities& caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
taleverk_status read_language_kvs(const gguf_context* ctx, taleverk_model& model);
bool translation_pair_allowed(const taleverk_model& model, const std::string& source, const std::string& target);

// The checks after every successful load; 0 or 2 with a log line.
taleverk_status check_model_roles(taleverk_model* model);

}  // namespace tvk
