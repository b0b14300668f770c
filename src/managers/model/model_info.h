#pragma once
// The records that describe a speech model everywhere in the application:
// ModelInfo (one row of the model table, as the page receives it),
// ModelSource (where its file comes from) and the retired models of an
// older format that may still lie in the models folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_frame/describe.h"
#include "json/strict_fwd.h"

namespace managers::model {

struct UrlSource {
    std::string url;
    // 64 lower-case hexadecimal digits; none skips the check.
    std::optional<std::string> sha256;
    bool operator==(const UrlSource&) const = default;
};
struct HuggingFaceSource {
    std::string repo_id;   // owner "/" name
    std::string revision;  // branch, tag or commit
    bool operator==(const HuggingFaceSource&) const = default;
};
struct LocalSource {
    bool operator==(const LocalSource&) const = default;
};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

struct ModelInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string filename;
    ModelSource source = LocalSource{};
    std::uint64_t size_mb = 0;
    bool is_downloaded = false;
    bool is_downloading = false;
    std::uint64_t partial_size = 0;
    float accuracy_score = 0;
    float speed_score = 0;
    bool supports_translation = false;
    bool is_recommended = false;
    std::vector<std::string> supported_languages;
    bool supports_language_selection = false;
    bool is_custom = false;
    bool supports_streaming = false;
    bool supports_language_detection = false;

    bool operator==(const ModelInfo&) const = default;
};

// A byte count in whole MiB, rounded down.
constexpr std::uint64_t size_in_mb(std::uint64_t bytes) { return bytes / 1'048'576; }

const HuggingFaceSource* hugging_face(const ModelSource& s);
const UrlSource* url_source(const ModelSource& s);

// The record's debug form (for log lines).
std::string debug_text(const ModelInfo& m);

struct RetiredModel {
    std::string id;
    std::string name;
    std::uint64_t size_mb = 0;
    std::string replacement_repo;
    bool operator==(const RetiredModel&) const = default;
};

struct RetiredModelFiles {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> names;  // files or folders left in the models folder
    std::string_view replacement_repo;
    std::uint64_t size_mb;

    RetiredModel record() const;
};

// The retired models, in table order.
const std::vector<RetiredModelFiles>& retired_model_files();
const RetiredModelFiles* find_retired(std::string_view id);

// A 32-bit float as the shortest decimal that reads back to it, so 0.6f is
// written 0.6 and not 0.6000000238418579.
struct F32Shortest {
    static strict_json::Status read(const strict_json::Value& v, float& out);
    static strict_json::Ordered write(float f);
};

}  // namespace managers::model

namespace strict_json {
template <>
struct Codec<managers::model::ModelSource> {
    static Status read(const Value& v, managers::model::ModelSource& out);
    static Ordered write(const managers::model::ModelSource& s);
};
}  // namespace strict_json

namespace managers::model {

STRICT_JSON_RECORD(ModelInfo, SJ_FIELD(id).required(), SJ_FIELD(name).required(), SJ_FIELD(description).required(),
                   SJ_FIELD(filename).required(), SJ_FIELD(source).required(), SJ_FIELD(size_mb).required(),
                   SJ_FIELD(is_downloaded).required(), SJ_FIELD(is_downloading).required(),
                   SJ_FIELD(partial_size).required(),
                   strict_json::field<F32Shortest>("accuracy_score", &R::accuracy_score).required(),
                   strict_json::field<F32Shortest>("speed_score", &R::speed_score).required(),
                   SJ_FIELD(supports_translation).required(), SJ_FIELD(is_recommended).required(),
                   SJ_FIELD(supported_languages).required(), SJ_FIELD(supports_language_selection).required(),
                   SJ_FIELD(is_custom).required(), SJ_FIELD(supports_streaming).required(),
                   SJ_FIELD(supports_language_detection).required())

STRICT_JSON_RECORD(RetiredModel, SJ_FIELD(id).required(), SJ_FIELD(name).required(), SJ_FIELD(size_mb).required(),
                   SJ_FIELD(replacement_repo).required())

}  // namespace managers::model

namespace command_frame {
COMMAND_FRAME_DESCRIBED_TYPE(managers::model::ModelSource)
COMMAND_FRAME_DESCRIBED_TYPE(managers::model::ModelInfo)
COMMAND_FRAME_DESCRIBED_TYPE(managers::model::RetiredModel)
}  // namespace command_frame
