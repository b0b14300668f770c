/*
 * Merges a patch into the JSON form of the settings and reads the whole record back, so a wrongly
 * typed field rejects the entire patch.
 */
#include "sorvi/settings/sorvi_settings.h"

#include "json/strict.h"

namespace sorvi::settings {

strict_json::Ordered ProcessingModeCodec::write(ProcessingMode m) { return strict_json::Codec<ProcessingMode>::write(m); }

std::expected<SorviSettings, std::string> apply_patch(const SorviSettings& current, const strict_json::Value& patch) {
    if (!patch.is_object()) return std::unexpected(std::string("sorvi settings patch must be a JSON object"));
    strict_json::Value form = strict_json::to_value(current);
    form.merge_patch(patch);
    auto next = strict_json::read<SorviSettings>(form);
    if (!next) {
        const auto& e = next.error();
        return std::unexpected("invalid sorvi settings patch at line " + std::to_string(e.line) + " column " +
                               std::to_string(e.column));
    }
    // Compares values, not the patch's keys: sending the `alltid` already in force leaves `valgt`
    // alone, while a real change sets it even over a `valgt` of false in the same patch.
    if (next->pille.alltid != current.pille.alltid) next->pille.valgt = true;
    return *next;
}

}  // namespace sorvi::settings
