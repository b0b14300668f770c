#pragma once
// The support bundle: a zip of the application's log files, filtered to
// what support needs (every line the application logged, the information
// lines of the set-up target, warnings and errors of everything else), with
// a short description of the installation ("om.txt") first.
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"

namespace sorvi::support {

namespace fs = std::filesystem;

struct LoggPakke {
    std::string fil;
    std::string mappe;
    std::string versjon;
};
STRICT_JSON_RECORD(LoggPakke, SJ_FIELD(fil), SJ_FIELD(mappe), SJ_FIELD(versjon))

// The entry's path when it is a regular file of one name (not a link) named
// "orvik*.log" in valid UTF-8.
std::optional<fs::path> is_log_file(const fs::directory_entry& entry);

// The lines of one log file that the bundle keeps, unchanged (invalid UTF-8
// replaced first).
std::string filter_log(std::string_view text);

// Writes the archive into a new file of `dir`: "<stem>.zip", or "<stem>-2.zip"
// and so on when that name is taken (by anything, a link included: nothing
// there is followed or replaced), mode 0600. Its entries: "om.txt", then
// each log file filtered, stored uncompressed, dated 1980-01-01 00:00, mode
// 0644. The file written, or the first error's text (no file left behind).
std::expected<fs::path, std::string> write_zip(const std::vector<fs::path>& logs, const fs::path& dir,
                                               const std::string& stem, const std::string& om);

// The three lines of om.txt at local time `when`.
std::string om_text(const std::string& version, const std::tm& when);
// "vokra-logg-%Y-%m-%d-%H%M", the archive's name without ".zip".
std::string zip_stem(const std::tm& when);

struct SupportHost {
    std::function<std::expected<fs::path, std::string>()> log_dir;
    std::optional<fs::path> home;
    std::optional<fs::path> config_home;  // $XDG_CONFIG_HOME, else home/.config
    std::string version;
    std::function<std::tm()> local_now;
    std::function<std::expected<void, std::string>(const fs::path&)> show;  // the file selected in its folder
};

// The user's Downloads folder, else the Desktop (the XDG user folders, else
// ~/Downloads and ~/Desktop), else the log folder.
fs::path destination(const SupportHost& h, const fs::path& log_dir);

// «Send logg»: the archive's place, or "ingen_logg" or "skrivefeil". The
// archive goes into `folder` when the user chose one ("ingen_mappe" when that
// is not an absolute path of an existing folder), else to destination().
std::expected<LoggPakke, std::string> sorvi_send_logg(const SupportHost& h,
                                                      const std::optional<fs::path>& folder = std::nullopt);

}  // namespace sorvi::support
