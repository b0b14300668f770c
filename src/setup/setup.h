#pragma once
// The setup's reading of the settings: the `--debug` option, the log level
// of the file and page targets, and the credentials notice.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/credentials/credential_store.h"
#include "settings/app_settings.h"

namespace setup {

// `--debug` changes the setup's copy of the settings (never the stored
// record): debug mode on, log level trace.
void apply_debug_option(bool debug, settings::AppSettings& s);

// The bound of the file and page targets: 5 for trace down to 1 for error,
// at most 2 (warn) unless latency diagnostics are on.
std::uint8_t file_log_level(settings::LogLevel level, bool save_latency);

// Sets LOG_LEVEL and DEBUG_MODE from the settings.
void apply_log_settings(const settings::AppSettings& s);

// The notice in the application's language: English for "en...", else Norwegian.
const std::string& notice_text(const platform::credentials::Notice& notice, std::string_view app_language);

}  // namespace setup
