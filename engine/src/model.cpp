// Loading a model file, the role check and the model accessors.
#include "model.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "guard.h"
#include "log.h"
#include "records.h"

namespace fs = std::filesystem;

taleverk_model::taleverk_model() { taleverk_capabilities_init(&capabilities); }
taleverk_model::~taleverk_model() = default;

namespace {

// Rebuilds the C view of a string list. The pointers refer into strings, so it must run again
// after any change to that vector; an empty list is published as null with count 0.
void point_at(const std::vector<std::string>& strings, std::vector<const char*>& ptrs, int32_t& count,
              const char* const*& list) {
    ptrs.clear();
    for (const std::string& s : strings) ptrs.push_back(s.c_str());
    count = static_cast<int32_t>(ptrs.size());
    list = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void taleverk_model::set_languages(std::vector<std::string> codes) {
    // The strings move into the member before pointers are taken: short strings may keep their
    // characters inside the object, so pointers into codes could dangle.
    language_strings_ = std::move(codes);
    point_at(language_strings_, language_ptrs_, capabilities.n_languages, capabilities.languages);
}

void taleverk_model::set_target_languages(std::vector<std::string> codes) {
    target_strings_ = std::move(codes);
    point_at(target_strings_, target_ptrs_, capabilities.n_translate_target_languages,
             capabilities.translate_target_languages);
}

namespace tvk {
namespace {

constexpr uint32_t kLegacyMagic = 0x67676D6C;  // "ggml"

enum class FileKind { kUnreadable, kLegacyWhisper, kLegacySilero, kGguf };

// Chooses a loader from the first bytes. A file shorter than 4 bytes is unreadable; one without
// the legacy magic is left to the GGUF parser to accept or refuse. A legacy file counts as Whisper
// unless the full Silero tag follows, even when it ends early.
FileKind sniff(const char* path) {
    std::ifstream in(path, std::ios::binary);
    uint32_t magic = 0;
    if (!in || !in.read(reinterpret_cast<char*>(&magic), 4)) return FileKind::kUnreadable;
    if (magic != kLegacyMagic) return FileKind::kGguf;
    uint32_t len = 0;
    char tag[10];
    // The length must equal 10 before the tag is read, so the read fits the buffer; the tag has no
    // terminator, hence memcmp.
    if (in.read(reinterpret_cast<char*>(&len), 4) && len == 10 && in.read(tag, 10) &&
        std::memcmp(tag, "silero-16k", 10) == 0)
        return FileKind::kLegacySilero;
    return FileKind::kLegacyWhisper;
}

// True only when the path does not exist. Other failures, such as a denied permission, answer
// false and surface later as a load error.
bool path_not_found(const char* path) {
    std::error_code ec;
    return fs::status(path, ec).type() == fs::file_type::not_found;
}

// Every tensor's data lies inside the file, so no size taken from the
// tensor table can make a loader allocate more than the file holds.
taleverk_status check_tensor_data(const gguf_context* g, const char* path) {
    std::error_code ec;
    const uint64_t file_size = fs::file_size(path, ec);
    if (ec) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const uint64_t data = gguf_get_data_offset(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const uint64_t offset = gguf_get_tensor_offset(g, i), size = gguf_get_tensor_size(g, i);
        // Each subtraction follows the comparison that keeps it from going below zero, and no sum
        // is formed that a huge offset could wrap. With a file of 1000 bytes, data at 200, offset
        // 700 and size 200: 700 fits in 800, but 200 exceeds the remaining 100, so the tensor is
        // refused.
        if (data > file_size || offset > file_size - data || size > file_size - data - offset) {
            log(TALEVERK_LOG_ERROR,
                "taleverk_model_load_file: %s: tensor \"%s\" (%llu bytes at %llu) lies past the end of the file (%llu "
                "bytes)",
                path, gguf_get_tensor_name(g, i), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(data + offset), static_cast<unsigned long long>(file_size));
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status load_gguf(const char* path, const taleverk_model_load_params& params, taleverk_model*& model) {
    ModelLoadContext ctx;
    ctx.path = path;
    if (path_not_found(path)) return TALEVERK_STATUS_FILE_NOT_FOUND;
    ggml_context* meta = nullptr;
    // With no_alloc the parser creates tensor descriptions in meta without reading their data. ctx
    // takes ownership of both contexts at once, so every early return below releases them.
    ctx.gguf.reset(gguf_init_from_file(path, gguf_init_params{.no_alloc = true, .ctx = &meta}));
    ctx.meta.reset(meta);
    if (!ctx.gguf) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const gguf_context* g = ctx.gguf.get();
    const int64_t arch_id = gguf_find_key(g, "general.architecture");
    // The type is checked first because gguf_get_val_str aborts the process on a key that is not a
    // string.
    if (arch_id < 0 || gguf_get_kv_type(g, arch_id) != GGUF_TYPE_STRING) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ctx.architecture = gguf_get_val_str(g, arch_id);
    const int64_t variant_id = gguf_find_key(g, "stt.variant");
    // The variant is optional: an absent key leaves it as it was, but a key of the wrong type
    // fails the load.
    if (variant_id >= 0) {
        if (gguf_get_kv_type(g, variant_id) != GGUF_TYPE_STRING) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        ctx.variant = gguf_get_val_str(g, variant_id);
    }
    const taleverk_arch_ops* ops = find_architecture(ctx.architecture);
    if (ops == nullptr) return TALEVERK_STATUS_UNSUPPORTED_ARCH;
    if (ops->load == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    // Runs before the architecture's loader, which sizes its allocations from the tensor table. A
    // nonzero status is an error and is returned as it is.
    if (taleverk_status st = check_tensor_data(g, path)) return st;
    return ops->load(ctx, &params, &model);
}

// Validates the request, picks a loader by file content and puts every result through the role
// check. On failure model may still be set; the caller frees it.
taleverk_status load_file(const char* path, const taleverk_model_load_params* in, taleverk_model*& model) {
    ensure_engine_init();
    if (path == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_model_load_params params;
    taleverk_model_load_params_init(&params);
    // A null record keeps the defaults just initialised; a shorter one from a caller overrides
    // only the fields its struct_size covers.
    if (taleverk_status st = read_record(in, TALEVERK_MODEL_LOAD_PARAMS_MIN_SIZE, params)) return st;
    if (params.backend < 0 || params.backend > 6) {
        log(TALEVERK_LOG_ERROR, "taleverk_model_load_file: invalid backend request %d", params.backend);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // Tested before sniff, which cannot tell a missing file from an unreadable one.
    if (path_not_found(path)) return TALEVERK_STATUS_FILE_NOT_FOUND;
    taleverk_status st;
    switch (sniff(path)) {
        case FileKind::kUnreadable: return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        case FileKind::kLegacySilero: st = legacy_loaders().silero(path, &params, &model); break;
        case FileKind::kLegacyWhisper: st = legacy_loaders().whisper(path, &params, &model); break;
        default: st = load_gguf(path, params, model); break;
    }
    if (st == TALEVERK_STATUS_OK && model == nullptr) {
        // Success without a model would hand the caller a null handle as a loaded model.
        log(TALEVERK_LOG_ERROR, "taleverk_model_load_file: %s: the loader reported success but made no model", path);
        return TALEVERK_STATUS_NOT_IMPLEMENTED;
    }
    // Applies to the legacy loaders as well as GGUF. It can refuse a model that loaded correctly,
    // so a non-null model does not imply success.
    if (st == TALEVERK_STATUS_OK) st = check_model_roles(model);
    return st;
}

}  // namespace

// Checks that each role a model claims has the hooks or ops table behind it, so later calls can
// rely on the role bits. It may also modify the model: roles of 0 become ASR when both
// init_context and run exist. Only the first mismatch found is logged.
taleverk_status check_model_roles(taleverk_model* model) {
    if (model == nullptr || model->ops == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    const taleverk_arch_ops& ops = *model->ops;
    const bool hooks = ops.init_context != nullptr && ops.run != nullptr;
    uint32_t r = model->roles;
    const char* reason = nullptr;
    if (r == 0) {
        if (hooks)
            model->roles = r = TALEVERK_ROLE_ASR;
        else
            reason = "serves no role";
    }
    if (reason == nullptr) {
        // Only the lowest four bits are valid roles; 0x12, for example, is 18 and is refused
        // whatever its lower bits say.
        if (r > 15)
            reason = "sets an unknown role bit";
        else if ((r & TALEVERK_ROLE_ASR) && !hooks)
            reason = "sets the ASR role without init_context / run hooks";
        else if ((r & TALEVERK_ROLE_DIARIZE) && ops.diarize_ops == nullptr)
            reason = "sets the DIARIZE role without a diarize ops table";
        else if ((r & TALEVERK_ROLE_LANGID) && ops.langid_ops == nullptr)
            reason = "sets the LANGID role without a langid ops table";
        else if ((r & TALEVERK_ROLE_VAD) && ops.vad_ops == nullptr)
            reason = "sets the VAD role without a vad ops table";
    }
    if (reason == nullptr) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, "taleverk_model_load_file: arch '%s' %s (roles 0x%x)",
        ops.name != nullptr ? ops.name : "(unknown)", reason, r);
    return TALEVERK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace tvk

using namespace tvk;

extern "C" {

taleverk_status taleverk_model_load_file(const char* path, const taleverk_model_load_params* params,
                                         taleverk_model** out_model) {
    if (out_model == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out_model = nullptr;
    // Declared outside the lambda so that a model made before a later failure is still reachable
    // here and gets freed. The caller's pointer receives a model only on success and is null
    // otherwise.
    taleverk_model* model = nullptr;
    taleverk_status st = guarded("taleverk_model_load_file", [&] { return load_file(path, params, model); });
    if (st != TALEVERK_STATUS_OK && model != nullptr) {
        taleverk_model_free(model);
        model = nullptr;
    }
    *out_model = model;
    return st;
}

void taleverk_model_free(taleverk_model* model) {
    if (model == nullptr) return;
    // The destructor is virtual, so deleting through the base also destroys the architecture's
    // derived model, which is where the backend is freed.
    guarded_teardown("taleverk_model_free", [&] { delete model; });
}

const char* taleverk_model_arch_string(const taleverk_model* model) {
    // A null model gives an empty string rather than null, so the result can be printed directly;
    // the same holds for the variant and backend strings.
    return model != nullptr ? model->arch_name() : "";
}

const char* taleverk_model_variant_string(const taleverk_model* model) {
    // Points into the model's own string, so it is valid only while the model lives and its
    // variant is unchanged.
    return model != nullptr ? model->variant.c_str() : "";
}

const char* taleverk_model_backend(const taleverk_model* model) {
    return model != nullptr ? model->backend_name.c_str() : "";
}

taleverk_device* taleverk_model_device(const taleverk_model* model) {
    return guarded_value("taleverk_model_device", static_cast<taleverk_device*>(nullptr), [&]() -> taleverk_device* {
        if (model == nullptr || model->backend == nullptr) return nullptr;
        taleverk_device* dev = device_of_backend(model->backend);
        // A device the registry does not know is reported as null instead of being handed out.
        return is_registered_device(dev) ? dev : nullptr;
    });
}

taleverk_status taleverk_model_get_capabilities(const taleverk_model* model, taleverk_capabilities* caps) {
    if (model == nullptr || caps == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The size is checked before anything is written: a record too small for the minimum is left
    // untouched.
    if (caps->struct_size < TALEVERK_CAPABILITIES_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    if ((model->roles & TALEVERK_ROLE_ASR) == 0) return TALEVERK_STATUS_WRONG_ROLE;
    // Fills only the bytes the caller's struct_size covers and keeps that size. The language lists
    // are copied as pointers into the model's storage, so they must not be used after the model is
    // freed.
    write_record(model->capabilities, caps);
    return TALEVERK_STATUS_OK;
}

int taleverk_model_supports(const taleverk_model* model, int32_t feature_bit) {
    // has_feature rejects bits outside 0 to 63 before shifting, so an unknown or negative bit
    // answers 0.
    return model != nullptr && model->has_feature(feature_bit) ? 1 : 0;
}

int taleverk_model_accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind) {
    // An architecture without this hook accepts no extension kinds.
    if (model == nullptr || model->ops == nullptr || model->ops->accepts_ext_kind == nullptr) return 0;
    return guarded_value("taleverk_model_accepts_ext_kind", 0,
                         [&] { return model->ops->accepts_ext_kind(model, scope, kind) ? 1 : 0; });
}

}  // extern "C"
