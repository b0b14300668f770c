/*
 * Formats the model list as indented JSON or as an aligned text table.
 */
#include "cli/list_models.h"

#include <algorithm>

#include "json/strict.h"

namespace cli {

std::string model_listing(const std::vector<managers::model::ModelInfo>& models, bool json) {
    // Tested before the empty case, so JSON callers never get the plain sentence.
    if (json) return strict_json::write(models).dump(2) + "\n";
    if (models.empty()) return "No models available.\n";
    std::size_t width = 0;
    for (const auto& m : models) width = std::max(width, m.id.size());
    std::string out = "Available models (\u2713 = installed):\n";
    for (const auto& m : models) {
        out += "  ";
        out += m.is_downloaded ? "\u2713" : " ";
        // Pads ids to the longest: with widths 3 and 5, the shorter gets two spaces.
        out += "  " + m.id + std::string(width - m.id.size(), ' ') + "  " + m.name;
        if (m.is_recommended) out += "  [recommended]";
        out += "\n";
    }
    return out;
}

}  // namespace cli
