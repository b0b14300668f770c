/*
 * Turns the settings into what the logger obeys: the debug option edits a settings copy first,
 * then apply_log_settings derives the level bound and hands it on.
 */
#include "setup/setup.h"

#include <algorithm>

#include "logging/logging.h"
#include "platform/base/log.h"

namespace setup {

void apply_debug_option(bool debug, settings::AppSettings& s) {
    if (!debug) return;
    s.debug_mode = true;
    s.log_level = settings::LogLevel::Trace;
}

std::uint8_t file_log_level(settings::LogLevel level, bool save_latency) {
    // Error gives 1 and stays 1 under the cap, while trace gives 5 and is cut to min(5, 2) = 2
    // unless save_latency is on.
    const auto bound = static_cast<std::uint8_t>(5 - static_cast<int>(level));
    return save_latency ? bound : std::min<std::uint8_t>(bound, 2);
}

void apply_log_settings(const settings::AppSettings& s) {
    const std::uint8_t bound = file_log_level(s.log_level, s.sorvi.diag.save_latency);
    logging::set_log_level(bound);
    logging::set_debug_mode(s.debug_mode);
    platform::log::debug("orvik_app_lib", "Log level {} for the file and the pages, debug mode {}",
                         static_cast<int>(bound), s.debug_mode);
}

const std::string& notice_text(const platform::credentials::Notice& notice, std::string_view app_language) {
    return app_language.starts_with("en") ? notice.en : notice.nb;
}

}  // namespace setup
