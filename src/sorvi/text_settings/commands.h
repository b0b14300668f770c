#pragma once
// The «Slik skriver du» commands of the page: the four writing-style choices
// read from and stored into the «Per app» rows of the stored settings.
#include <expected>
#include <string>

#include "json/strict.h"
#include "settings/store.h"
#include "sorvi/text_settings/text_settings.h"

namespace sorvi::text_settings {

// `set_slik_skriver_du`: stores the choices in the rows they name and marks
// the setup as done. A choice of "helt_uformell" outside `meldinger` is
// refused and nothing is written.
std::expected<void, std::string> set_slik_skriver_du_command(::settings::SettingsHost& host,
                                                             const SlikSkriverDu& choices);
// The same for the page's JSON argument; all four choices are required and
// a reading error gives the reader's text.
std::expected<void, std::string> set_slik_skriver_du_command(::settings::SettingsHost& host,
                                                             const strict_json::Value& choices);

// `get_slik_skriver_du`: the choices as the stored rows hold them.
std::expected<SlikSkriverDu, std::string> get_slik_skriver_du_command(::settings::SettingsHost& host);

}  // namespace sorvi::text_settings
