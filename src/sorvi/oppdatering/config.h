#pragma once
// Whether the embedded updater configuration is the product's own. Update
// checks run only when it is: its endpoints must lie on the product's update
// host (any path) or in the back end's public update storage, over https
// without a user or an unusual port, and its public key must be the product's
// own update key.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sorvi::oppdatering {

// `updater`: the "updater" entry of the configuration's service settings
// (nullptr or any non-object: not own).
bool updater_config_is_own(const nlohmann::json* updater);
// The same against another key id (for tests).
bool updater_config_is_own(const nlohmann::json* updater, std::uint64_t own_key_id);

// The key id of a minisign public key given as base64 text: the first line
// of the decoded text must be the fixed comment followed by 1 to 16 hex digits
// (minisign drops leading zeros); nothing otherwise.
std::optional<std::uint64_t> minisign_key_id(std::string_view pubkey_base64);

// The process-wide result: set once, the first store wins.
void set_config_is_own(bool own);
// The same, decided by `decide` at the first read that finds it unset (its
// URL checks open libcurl, which a start leaves for later).
void set_config_is_own_by(std::function<bool()> decide);
// Absent until set.
std::optional<bool> config_is_own();

// The updater section the program was built with (set once at start-up; an
// empty object until then).
void set_updater_section(nlohmann::json section);
nlohmann::json updater_section();

}  // namespace sorvi::oppdatering
