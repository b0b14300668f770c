/*
 * Connects the page's writing-style choices to the stored settings. The JSON form parses its
 * argument and hands over to the typed form, which changes the settings inside one conditional
 * update. Each error comes back as a plain message.
 */
#include "sorvi/text_settings/commands.h"

namespace sorvi::text_settings {

std::expected<void, std::string> set_slik_skriver_du_command(::settings::SettingsHost& host,
                                                             const SlikSkriverDu& choices) {
    // The update callback can only answer yes or no, so the reason for a refusal leaves it through
    // this variable.
    std::string refused;
    auto stored = ::settings::update_settings_if(host, [&](::settings::AppSettings& s) {
        auto set = set_slik_skriver_du(s.sorvi.text, choices);
        if (!set) refused = set.error();
        // False tells the store to keep the old settings.
        return set.has_value();
    });
    // A store error is reported ahead of a refusal.
    if (!stored) return std::unexpected(stored.error().message);
    if (!refused.empty()) return std::unexpected(refused);
    return {};
}

std::expected<void, std::string> set_slik_skriver_du_command(::settings::SettingsHost& host,
                                                             const strict_json::Value& choices) {
    auto read = strict_json::read<SlikSkriverDu>(choices);
    // A reading error returns before the settings are touched.
    if (!read) return std::unexpected(read.error().message);
    return set_slik_skriver_du_command(host, *read);
}

std::expected<SlikSkriverDu, std::string> get_slik_skriver_du_command(::settings::SettingsHost& host) {
    auto s = ::settings::try_get_settings(host);
    if (!s) return std::unexpected(s.error().message);
    return get_slik_skriver_du(s->sorvi.text);
}

}  // namespace sorvi::text_settings
