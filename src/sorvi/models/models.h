#pragma once
// The product's own speech models (the NB-Whisper list compiled into the
// program as "catalog/sorvi_models.json"), the model tier and choice, and the
// machine facts that decide the tier.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "platform/system/machine.h"
#include "sorvi/settings/sorvi_settings.h"

namespace sorvi::models {

using ModelTier = sorvi::settings::ModelTier;
using ModelChoice = sorvi::settings::ModelChoice;

struct SorviModel {
    std::string id;
    std::string name;
    std::string description;
    std::string repo;
    std::string revision;
    std::string filename;  // local name in the models folder
    std::uint64_t bytes = 0;
    std::string sha256;
    ModelTier tier = ModelTier::Small;
    std::optional<std::string> marks;  // punctuation partner's id
    float accuracy = 0;
    float speed = 0;
};

struct SorviModelList {
    std::vector<SorviModel> models;
    std::optional<std::string> note;
};

STRICT_JSON_RECORD(SorviModel, SJ_FIELD(id).required(), SJ_FIELD(name).required(), SJ_FIELD(description).required(),
                   SJ_FIELD(repo).required(), SJ_FIELD(revision).required(), SJ_FIELD(filename).required(),
                   SJ_FIELD(bytes).required(), SJ_FIELD(sha256).required(),
                   strict_json::field<strict_json::NameOnly<ModelTier>>("tier", &R::tier).required(),
                   SJ_FIELD(marks), SJ_FIELD(accuracy).required(), SJ_FIELD(speed).required())
STRICT_JSON_RECORD(SorviModelList, SJ_FIELD(models).required(), SJ_FIELD(note))

// The file name every product model has in its hub repository.
inline constexpr std::string_view kHubFileName = "ggml-model-q5_0.bin";

std::string_view bundled_sorvi_models_json();
// Reads a list document; the error is the fatal message.
std::expected<std::vector<SorviModel>, std::string> parse_product_models(std::string_view text);
// The embedded list, parsed once (throws std::logic_error when it does not read).
const std::vector<SorviModel>& product_models();
// The first model with exactly this id.
const SorviModel* find_product_model(std::string_view id);
// The model's "marks" partner; none for an unknown id or a model without one.
std::optional<std::string> marks_of(std::string_view id);

// ---- machine facts and tier -------------------------------------------------

struct MachineInfo {
    std::optional<std::string> cpu_brand;
    std::optional<std::uint32_t> memory_gib;
    bool operator==(const MachineInfo&) const = default;
};

// The value's bytes; none for a name holding a NUL byte, an unreadable or
// empty value.
std::optional<std::string> sysctl_bytes(std::string_view name,
                                        const platform::system::MachineFacts& facts = platform::system::process_machine_facts());
MachineInfo machine_info(const platform::system::MachineFacts& facts = platform::system::process_machine_facts());
// The memory of the first machine_info made through it, for the rest of the process.
std::optional<std::uint32_t> memory_gib();
bool qualifies_for_medium(const MachineInfo& info);
ModelTier machine_tier(const MachineInfo& info);

}  // namespace sorvi::models
