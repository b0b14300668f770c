/*
 * Works out the per-application data and log folders from environment values alone; neither
 * function creates the folder it returns or checks that it exists.
 */
#include "platform/shell/paths.h"

namespace platform::shell {

std::expected<std::filesystem::path, std::string> app_data_dir(const system::Environment& env,
                                                               std::string_view identifier) {
    namespace fs = std::filesystem;
    // The identifier has to be one plain path component. With "..", "/etc" or "a/b" the joins
    // below would give something other than a direct child of the base folder.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
        return std::unexpected("invalid application identifier");
    // Relative values are ignored, as the base-directory rules ask.
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / identifier;
    auto home = env.get("HOME");
    if (!home || !fs::path(*home).is_absolute()) return std::unexpected("unknown home folder: HOME is not set");
    return fs::path(*home) / ".local" / "share" / identifier;
}

std::expected<std::filesystem::path, std::string> app_log_dir(const system::Environment& env,
                                                              std::string_view identifier) {
    auto dir = app_data_dir(env, identifier);
    if (!dir) return dir;
    return *dir / "logs";
}

}  // namespace platform::shell
