#pragma once
// An architecture's operations table and what a load operation is handed.
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend.h"
#include "taleverk.h"

namespace tvk {

struct DiarizeOps;
struct LangidOps;
struct VadOps;

// Built by the core for one GGUF load; lives only during the load.
struct ModelLoadContext {
    std::string path;
    std::string architecture;  // general.architecture
    std::string variant;       // stt.variant, empty when absent
    GgufPtr gguf;              // metadata only, no tensor data
    ContextPtr meta;           // the file's tensors as descriptors (no data)
};

}  // namespace tvk

// 15 slots, in this order; empty slots are null and the core answers 2 for them.
// Every slot defaults to null, so a table names only the slots it fills.
struct taleverk_arch_ops {
    const char* name = nullptr;
    taleverk_status (*load)(tvk::ModelLoadContext& ctx, const taleverk_model_load_params* params,
                            taleverk_model** out) = nullptr;
    taleverk_status (*init_context)(taleverk_model* model, const taleverk_session_params* params,
                                    taleverk_session** out) = nullptr;
    taleverk_status (*run)(taleverk_session* s, const float* samples, int32_t n_samples,
                           const taleverk_run_params* params) = nullptr;
    taleverk_status (*run_batch)(taleverk_session* s, const float* const* samples, const int32_t* n_samples,
                                 int32_t n_items, const taleverk_run_params* params) = nullptr;
    taleverk_status (*stream_check)(taleverk_session* s, const taleverk_run_params* run,
                                    const taleverk_stream_params* stream) = nullptr;
    taleverk_status (*stream_begin)(taleverk_session* s, const taleverk_run_params* run,
                                    const taleverk_stream_params* stream) = nullptr;
    taleverk_status (*stream_feed)(taleverk_session* s, const float* samples, int32_t n_samples,
                                   taleverk_stream_update* update) = nullptr;
    taleverk_status (*stream_finalize)(taleverk_session* s, taleverk_stream_update* update) = nullptr;
    void (*stream_reset)(taleverk_session* s) = nullptr;
    bool (*accepts_ext_kind)(const taleverk_model* model, int32_t scope, uint32_t kind) = nullptr;
    taleverk_status (*validate_run)(taleverk_session* s, const taleverk_run_params* params) = nullptr;
    const tvk::DiarizeOps* diarize_ops = nullptr;
    const tvk::LangidOps* langid_ops = nullptr;
    const tvk::VadOps* vad_ops = nullptr;
};

namespace tvk {

// The registry: the table whose name equals general.architecture exactly.
const taleverk_arch_ops* find_architecture(std::string_view name);
// Adds a table ahead of the built-in ones (tests stand in their own).
void register_architecture_for_testing(const taleverk_arch_ops* ops);
void unregister_architecture_for_testing(const taleverk_arch_ops* ops);

// The legacy-file loaders of the Whisper and Silero families.
using LegacyLoader = taleverk_status (*)(const char* path, const taleverk_model_load_params* params,
                                         taleverk_model** out);
struct LegacyLoaders {
    LegacyLoader whisper;
    LegacyLoader silero;
};
LegacyLoaders legacy_loaders();
// A null member puts the family's own loader back.
void set_legacy_loaders_for_testing(LegacyLoaders loaders);

namespace whisper {
taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params* params, taleverk_model** out);
}
namespace silero_vad {
taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params* params, taleverk_model** out);
const taleverk_arch_ops& arch_ops();
}

}  // namespace tvk
