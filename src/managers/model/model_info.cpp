/*
 * Turns model records into what leaves the process: JSON text, and type descriptions for the
 * command frame. A ModelSource travels as a tag naming the variant held, with its fields beneath;
 * the codec's read and write and the description each spell those tags and field names out, so a
 * change to one has to be made in all three. Scores go through F32Shortest, which keeps a float's
 * short decimal form. Retired models live in a constant table that find_retired searches and whose
 * rows record() turns into owned, sendable values.
 */
#include "managers/model/model_info.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/strict.h"

namespace managers::model {

// Null when the source holds another variant. The pointer looks into `s` itself, so it must not
// outlive the source or be used after the source is assigned anew.
const HuggingFaceSource* hugging_face(const ModelSource& s) { return std::get_if<HuggingFaceSource>(&s); }
const UrlSource* url_source(const ModelSource& s) { return std::get_if<UrlSource>(&s); }

std::string debug_text(const ModelInfo& m) { return strict_json::to_text(m); }

// Copies the table's views into owned strings and leaves out the names on disk. The order differs
// from the table's rows: here the size comes before the replacement repository.
RetiredModel RetiredModelFiles::record() const {
    return {std::string(id), std::string(name), size_mb, std::string(replacement_repo)};
}

// Built on the first call, which is thread-safe for a local static, and unchanged afterwards, so
// references and pointers into it hold until the program ends. The braced column takes several
// names on disk: gigaam-v3-e2e-ctc has two.
const std::vector<RetiredModelFiles>& retired_model_files() {
    static const std::vector<RetiredModelFiles> table = {
        {"parakeet-tdt-0.6b-v2", "Parakeet V2", {"parakeet-tdt-0.6b-v2-int8"}, "orvik-computer/parakeet-tdt-0.6b-v2-gguf", 451},
        {"parakeet-tdt-0.6b-v3", "Parakeet V3", {"parakeet-tdt-0.6b-v3-int8"}, "orvik-computer/parakeet-tdt-0.6b-v3-gguf", 456},
        {"moonshine-base", "Moonshine Base", {"moonshine-base"}, "orvik-computer/moonshine-base-gguf", 55},
        {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", {"moonshine-tiny-streaming-en"},
         "orvik-computer/moonshine-streaming-tiny-gguf", 31},
        {"moonshine-small-streaming-en", "Moonshine V2 Small", {"moonshine-small-streaming-en"},
         "orvik-computer/moonshine-streaming-small-gguf", 99},
        {"moonshine-medium-streaming-en", "Moonshine V2 Medium", {"moonshine-medium-streaming-en"},
         "orvik-computer/moonshine-streaming-medium-gguf", 192},
        {"sense-voice-int8", "SenseVoice", {"sense-voice-int8"}, "orvik-computer/SenseVoiceSmall-gguf", 152},
        {"gigaam-v3-e2e-ctc", "GigaAM v3", {"giga-am-v3-int8", "giga-am-v3.int8.onnx"},
         "orvik-computer/gigaam-v3-e2e-ctc-gguf", 151},
        {"canary-180m-flash", "Canary 180M Flash", {"canary-180m-flash"}, "orvik-computer/canary-180m-flash-gguf", 146},
        {"canary-1b-v2", "Canary 1B v2", {"canary-1b-v2"}, "orvik-computer/canary-1b-v2-gguf", 691},
        {"cohere-int8", "Cohere", {"cohere-int8"}, "orvik-computer/cohere-transcribe-03-2026-gguf", 1708},
    };
    return table;
}

// An exact, case-sensitive match on the id, scanning row by row; null when no row has it. The
// result points into the static table, so the caller neither frees nor copies it.
const RetiredModelFiles* find_retired(std::string_view id) {
    for (const auto& row : retired_model_files())
        if (row.id == id) return &row;
    return nullptr;
}

strict_json::Status F32Shortest::read(const strict_json::Value& v, float& out) {
    return strict_json::Codec<float>::read(v, out);
}

// Widening a float directly exposes its rounding: 0.85f becomes 0.8500000238418579. Printing the
// shortest text that reads back as the same float gives "0.85", and parsing that as a double
// yields the number a reader expects.
strict_json::Ordered F32Shortest::write(float f) {
    // JSON has no NaN or infinity, so these become null before any digits are made.
    if (!std::isfinite(f)) return strict_json::Ordered(nullptr);
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec != std::errc{}) return strict_json::Ordered(static_cast<double>(f));
    // to_chars writes no terminating zero, while strtod needs one; the string built from the
    // written range supplies it.
    return strict_json::Ordered(std::strtod(std::string(buf, end).c_str(), nullptr));
}

}  // namespace managers::model

namespace strict_json {
using namespace managers::model;

// Takes a bare string for a variant without fields, or an object with the tag as its one key, such
// as {"Url": {"url": "..."}}. `out` is assigned only once a variant has been read whole, so a
// failed read leaves it as it was.
Status Codec<ModelSource>::read(const Value& v, ModelSource& out) {
    static const std::vector<std::string_view> variants = {"Url", "HuggingFace", "Local"};
    auto read_variant = [&](std::string_view name, const Value* body) -> Status {
        if (name == "Local") {
            // Both "Local" and {"Local": null} are accepted; {"Local": {}} is a type error.
            if (body && !body->is_null()) return std::unexpected(at(invalid_type(*body, "unit variant"), name));
            out = LocalSource{};
            return {};
        }
        if (!body) return std::unexpected(invalid_type(v, "struct variant"));
        if (!body->is_object()) return std::unexpected(at(invalid_type(*body, "struct variant"), name));
        // Reads a required string of the body. The error's path is wrapped from the inside out,
        // first the key and then the variant, so the order of the nested at() calls matters.
        auto text = [&](const char* key, std::string& dst) -> Status {
            auto it = body->find(key);
            if (it == body->end()) return std::unexpected(at(missing_field(key), name));
            auto st = Codec<std::string>::read(*it, dst);
            if (!st) return std::unexpected(at(at(std::move(st.error()), key), name));
            return {};
        };
        if (name == "Url") {
            UrlSource u;
            if (auto st = text("url", u.url); !st) return st;
            // Unlike the address, the digest may be absent: a missing key leaves the field at its
            // default, while a present one must still read correctly.
            if (auto it = body->find("sha256"); it != body->end()) {
                auto st = Codec<std::optional<std::string>>::read(*it, u.sha256);
                if (!st) return std::unexpected(at(at(std::move(st.error()), "sha256"), name));
            }
            out = std::move(u);
            return {};
        }
        if (name == "HuggingFace") {
            HuggingFaceSource h;
            if (auto st = text("repo_id", h.repo_id); !st) return st;
            if (auto st = text("revision", h.revision); !st) return st;
            out = std::move(h);
            return {};
        }
        return std::unexpected(unknown_variant(name, variants));
    };
    if (v.is_string()) return read_variant(v.get_ref<const std::string&>(), nullptr);
    if (v.is_object()) {
        // Rejects {} as well as an object with two tags. The next line relies on this, since
        // begin() of an empty object has no key to read.
        if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        return read_variant(v.begin().key(), &v.begin().value());
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

// Produces the shape that read accepts: one tag over its body, or a bare string for Local.
Ordered Codec<ModelSource>::write(const ModelSource& s) {
    if (const auto* u = std::get_if<UrlSource>(&s)) {
        Ordered body = Ordered::object();
        body["url"] = u->url;
        // The key is written even without a digest: {"Url": {"url": "...", "sha256": null}}. Both
        // arms are built as Ordered because the conditional needs one common type.
        body["sha256"] = u->sha256 ? Ordered(*u->sha256) : Ordered(nullptr);
        Ordered o = Ordered::object();
        o["Url"] = std::move(body);
        return o;
    }
    if (const auto* h = std::get_if<HuggingFaceSource>(&s)) {
        Ordered body = Ordered::object();
        body["repo_id"] = h->repo_id;
        body["revision"] = h->revision;
        Ordered o = Ordered::object();
        o["HuggingFace"] = std::move(body);
        return o;
    }
    // Reached for whatever the two tests above did not match, so a new variant needs its own
    // branch before this line.
    return Ordered("Local");
}

}  // namespace strict_json

namespace command_frame {
using P = Primitive;
namespace mm = managers::model;

// Tags, field names and nullability here have to follow the codec above, since the description is
// written by hand and not derived from it.
TypeDescription Describe<mm::ModelSource>::describe_type(TypeRegistry& r) {
    return register_named_type(
        r, "ModelSource",
        doc({"Where a model comes from and how Orvik obtains it — the routing discriminant",
             "for downloading and on-disk resolution."}),
        [](TypeRegistry&) {
            VariantDescription url{"Url",
                                   doc({"Direct HTTP download from an address on the product's own model file hosting."}),
                                   std::nullopt,
                                   false,
                                   {field("url", primitive(P::string)),
                                    field("sha256", nullable(primitive(P::string)),
                                          doc({"Expected SHA-256 for integrity verification; `None` skips it."}))}};
            VariantDescription hub{"HuggingFace",
                                   doc({"A file inside a model-hub repository, fetched into the shared model-hub cache",
                                        "so that other tools reuse it; the file within the repository is",
                                        "`ModelInfo::filename`."}),
                                   std::nullopt,
                                   false,
                                   {field("repo_id", primitive(P::string)), field("revision", primitive(P::string))}};
            // No fields are listed, which matches the bare string that write gives for this
            // variant.
            VariantDescription local{"Local",
                                     doc({"Already present on disk — a user-provided custom model, or one discovered",
                                          "in a shared cache. Nothing to download."}),
                                     std::nullopt, false};
            return enum_of("ModelSource", {std::move(url), std::move(hub), std::move(local)});
        });
}

TypeDescription Describe<mm::ModelInfo>::describe_type(TypeRegistry& r) {
    // Described before the record, whose `source` field embeds the result. The callback below
    // borrows it by reference and is therefore valid only during this call.
    auto source = Describe<mm::ModelSource>::describe_type(r);
    return register_named_type(r, "ModelInfo", "", [&](TypeRegistry&) {
        auto s = [] { return primitive(P::string); };
        auto b = [] { return primitive(P::bool_); };
        return struct_of("ModelInfo",
                         {field("id", s()), field("name", s()), field("description", s()), field("filename", s()),
                          field("source", source), field("size_mb", primitive(P::u64)), field("is_downloaded", b()),
                          field("is_downloading", b()), field("partial_size", primitive(P::u64)),
                          field("accuracy_score", primitive(P::f32)), field("speed_score", primitive(P::f32)),
                          field("supports_translation", b()), field("is_recommended", b()),
                          field("supported_languages", list_of(s())), field("supports_language_selection", b()),
                          field("is_custom", b()), field("supports_streaming", b()),
                          field("supports_language_detection", b())});
    });
}

// Describes the four values that record() fills in; the names on disk stay internal.
TypeDescription Describe<mm::RetiredModel>::describe_type(TypeRegistry& r) {
    return register_named_type(r, "RetiredModel", doc({"A retired ONNX model found on disk."}), [](TypeRegistry&) {
        return struct_of("RetiredModel", {field("id", primitive(P::string)), field("name", primitive(P::string)),
                                          field("size_mb", primitive(P::u64)),
                                          field("replacement_repo", primitive(P::string))});
    });
}

}  // namespace command_frame
