/*
 * Gives the page the settings as JSON text with the API keys masked, and takes new keys one at a
 * time. Both text getters go through page_form, so neither can carry a key's text out; failures
 * come back as plain strings.
 */
#include "settings/commands.h"

#include <algorithm>

#include "settings/defaults.h"

namespace settings {
namespace sj = strict_json;

sj::Ordered page_form(const AppSettings& s) {
    sj::Ordered form = sj::write(s);
    for (auto& [id, text] : form["post_process_api_keys"].items()) {
        // Only whether the text is empty survives, so a short key and a long one give the same
        // mask. The form is a freshly written tree, so s keeps its keys.
        text = text.get<std::string>().empty() ? "" : std::string(kApiKeyMask);
    }
    return form;
}

std::expected<std::string, std::string> get_app_settings(SettingsHost& host) {
    auto s = try_get_settings(host);
    if (!s) return std::unexpected(s.error().message);
    return sj::dump(page_form(*s));
}

std::expected<std::string, std::string> get_default_settings_text() { return sj::dump(page_form(get_default_settings())); }

std::expected<void, std::string> set_post_process_api_key(SettingsHost& host, std::string_view provider_id,
                                                          std::string key) {
    const std::string id(provider_id);
    bool known = false;
    WriteReport report;
    auto done = update_settings_if(
        host,
        [&](AppSettings& s) {
            // The id is checked inside the update, against the very record being changed; known
            // outlives the callback so that an unlisted id can be reported below.
            known = std::ranges::any_of(s.post_process_providers,
                                        [&](const PostProcessProvider& p) { return p.id == id; });
            if (known) s.post_process_api_keys[id] = std::move(key);
            return known;
        },
        &report);
    if (!done) return std::unexpected(done.error().message);
    if (!known) return std::unexpected("unknown post-processing provider `" + id + "`");
    if (std::ranges::find(report.keys_not_saved, id) != report.keys_not_saved.end()) {
        return std::unexpected("the credential store refused the API key of `" + id +
                               "`; it is kept until the program ends");
    }
    return {};
}

}  // namespace settings
