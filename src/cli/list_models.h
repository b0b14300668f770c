#pragma once
// The command-line model list (`--list-models`, with `--json`).
#include <string>
#include <vector>

#include "managers/model/model_info.h"

namespace cli {

// The listing as written to standard output: the JSON array (indent 2) or
// the text table.
std::string model_listing(const std::vector<managers::model::ModelInfo>& models, bool json);

}  // namespace cli
