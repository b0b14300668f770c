#pragma once
// What the model list shows of a model file it did not know in advance: the
// GGUF header's name, architecture, languages and capabilities, and the
// display name and capability fields of its record.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/model/gguf_header.h"

namespace managers::model {

// Reads the header from the start of the file (64 KiB first, growing up to
// 16 MiB when the metadata is longer). Never fails: any problem gives the
// empty record.
GgufMetadata read_gguf_metadata(const std::filesystem::path& path);

// "general.name" without surrounding white space; none when absent or blank.
std::optional<std::string> display_name_from_metadata(const GgufMetadata& m);
// "my-model_q5" -> "My Model Q5".
std::string display_name_from_file_stem(std::string_view stem);

// "zh-Hans" and "zh-Hant" become "zh"; a code already in the result is dropped.
std::vector<std::string> normalize_language_list(const std::vector<std::string>& codes);

struct MetadataCapabilities {
    std::vector<std::string> supported_languages;
    bool supports_translation = false;
    bool supports_language_selection = false;
    bool supports_streaming = false;
    bool supports_language_detection = false;
};
MetadataCapabilities capabilities_from_metadata(const GgufMetadata& m);

}  // namespace managers::model
