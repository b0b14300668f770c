#pragma once
// The settings record as the page receives it, and the write-only path of
// the post-processing API keys.
//
// The page never sees a key's text: each provider id maps to "" when no key
// is set and to kApiKeyMask when one is. A new key comes in through
// set_post_process_api_key only.
#include <expected>
#include <string>
#include <string_view>

#include "json/strict.h"
#include "settings/app_settings.h"
#include "settings/store.h"

namespace settings {

inline constexpr std::string_view kApiKeyMask = "********";

// The record in declaration order with every API key masked.
strict_json::Ordered page_form(const AppSettings& s);

// Compact JSON text of the current record, or the error text.
std::expected<std::string, std::string> get_app_settings(SettingsHost& host);
// Compact JSON text of the defaults.
std::expected<std::string, std::string> get_default_settings_text();

// Sets (or with an empty key, removes) the API key of a provider of the
// record's provider list; "unknown post-processing provider `<id>`" for any
// other id. A key the credential store refuses is kept in memory for this
// run, and the refusal is the error.
std::expected<void, std::string> set_post_process_api_key(SettingsHost& host, std::string_view provider_id,
                                                          std::string key);

}  // namespace settings
