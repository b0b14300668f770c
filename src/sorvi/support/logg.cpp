/*
 * Filters the application's log files down to the records support needs and packs them with a
 * short om.txt into a new zip. Control starts in sorvi_send_logg: it lists the log folder through
 * is_log_file, picks the target folder and calls write_zip, which reserves a name with create_zip
 * and lets write_zip_to fill the open descriptor. Nothing is kept between calls; folders, clock
 * and version come in through SupportHost. Inner steps return full error text for the log, while
 * the caller gets short codes.
 */
#include "sorvi/support/logg.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/log.h"
#include "utils/text.h"

namespace sorvi::support {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::support";

// The target and level of a record header line, none for any other line.
std::optional<std::pair<std::string_view, std::string_view>> header(std::string_view line) {
    std::array<std::string_view, 4> g;
    std::size_t at = 0;
    // Four bracketed groups must follow each other from the first column with nothing between
    // them: "[a][b][x::y][WARN] text" gives target "x::y" and level "WARN".
    for (auto& group : g) {
        if (at >= line.size() || line[at] != '[') return std::nullopt;
        auto close = line.find(']', at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        group = line.substr(at + 1, close - at - 1);
        at = close + 1;
    }
    static constexpr std::string_view levels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    if (std::find(std::begin(levels), std::end(levels), g[3]) == std::end(levels)) return std::nullopt;
    return std::pair{g[2], g[3]};
}

bool keep(std::string_view target, std::string_view level) {
    // The "::" in the prefix matters: "orvik_app_lib::sorvi" is the application's, while
    // "orvik_app_library" is not and needs WARN or ERROR.
    if (target == "orvik_app_lib" || target.starts_with("orvik_app_lib::")) return true;
    if (level == "WARN" || level == "ERROR") return true;
    return target == "sorvi_oppsett" && level == "INFO";
}

std::expected<std::string, std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + p.filename().string());
    std::stringstream s;
    s << in.rdbuf();
    // An empty file inserts nothing and sets failbit on s, not badbit on in, so it reads as an
    // empty string and not as an error.
    if (in.bad()) return std::unexpected("cannot read " + p.filename().string());
    return s.str();
}

// The XDG user folder of `key` ("DOWNLOAD"), when user-dirs.dirs names one.
std::optional<fs::path> user_dir(const SupportHost& h, std::string_view key) {
    if (!h.home) return std::nullopt;
    const fs::path conf = (h.config_home ? *h.config_home : *h.home / ".config") / "user-dirs.dirs";
    std::ifstream in(conf);
    std::string line;
    const std::string name = "XDG_" + std::string(key) + "_DIR=\"";
    while (std::getline(in, line)) {
        if (!line.starts_with(name) || !line.ends_with('"')) continue;
        std::string v = line.substr(name.size(), line.size() - name.size() - 1);
        // relative_path() drops the leading slash: "$HOME/Downloads" leaves "/Downloads", and
        // joining that absolute path to home would discard home.
        if (v.starts_with("$HOME")) return *h.home / fs::path(v.substr(5)).relative_path();
        if (v.starts_with("/")) return fs::path(v);
    }
    return std::nullopt;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// is_regular_file looks through a symbolic link, hence the separate is_symlink test. The name must
// end in ".log": "orvik.1.log" qualifies, "orvik.log.1" does not.
std::optional<fs::path> is_log_file(const fs::directory_entry& entry) {
    std::error_code ec;
    // A link, or a file with other names too, is a stranger's: never collected.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
    if (entry.hard_link_count(ec) != 1 || ec) return std::nullopt;
    const std::string name = entry.path().filename().string();
    if (!utils::is_valid_utf8(name) || !name.starts_with("orvik") || !name.ends_with(".log")) return std::nullopt;
    return entry.path();
}

std::string filter_log(std::string_view raw) {
    const std::string text = utils::to_valid_utf8(raw);
    std::string out;
    // A line without a header belongs to the record above it, so a multi-line message is kept or
    // dropped whole. Lines before the first header are dropped.
    bool kept = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
        rest.remove_prefix(line.size());
        if (auto h = header(line)) kept = keep(h->first, h->second);
        if (kept) out += line;
    }
    return out;
}

namespace {

// The archive into the open file `fd` (named `zip` in messages).
std::expected<void, std::string> write_zip_to(const std::vector<fs::path>& logs, int fd, const fs::path& zip,
                                              const std::string& om) {
    // Frees the archive on each return path, before write_zip closes fd, since freeing an
    // unfinished archive may still write to it.
    struct Writer {
        archive* a = archive_write_new();
        ~Writer() { archive_write_free(a); }
    } w;
    auto err = [&w](std::string what) -> std::expected<void, std::string> {
        const char* e = archive_error_string(w.a);
        return std::unexpected(what + (e ? std::string(": ") + e : std::string()));
    };
    archive_write_set_format_zip(w.a);
    archive_write_set_options(w.a, "zip:compression=store");
    if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) return err("cannot create " + zip.string());
    // 1980-01-01 00:00 local time: the format's earliest date (DOS date 0x21, time 0).
    std::tm epoch{};
    epoch.tm_year = 80;
    epoch.tm_mday = 1;
    epoch.tm_isdst = -1;
    const std::time_t dos_zero = std::mktime(&epoch);
    auto add = [&](const std::string& name, const std::string& data) -> std::expected<void, std::string> {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_mtime(e, dos_zero, 0);
        const bool ok = archive_write_header(w.a, e) == ARCHIVE_OK &&
                        (data.empty() || archive_write_data(w.a, data.data(), data.size()) ==
                                             static_cast<la_ssize_t>(data.size()));
        archive_entry_free(e);
        if (!ok) return err("cannot write " + name);
        return {};
    };
    if (auto r = add("om.txt", om); !r) return r;
    for (const auto& log : logs) {
        auto text = read_all(log);
        if (!text) return std::unexpected(text.error());
        if (auto r = add(log.filename().string(), filter_log(*text)); !r) return r;
    }
    // Closing writes the zip's central directory, which readers need to find the entries, so a
    // failure here counts like a failed write.
    if (archive_write_close(w.a) != ARCHIVE_OK) return err("cannot finish " + zip.string());
    return {};
}

// A new file for the archive: "<stem>.zip", else "<stem>-2.zip" ... when a
// name is taken; created exclusively (never through a link), mode 0600.
std::expected<std::pair<int, fs::path>, std::string> create_zip(const fs::path& dir, const std::string& stem) {
    constexpr int kNames = 100;
    for (int n = 1; n <= kNames; ++n) {
        const fs::path p = dir / (stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".zip");
        // O_EXCL makes the existence test and the creation one step, so a name taken meanwhile
        // gives EEXIST and the loop moves on. fchmod then sets 0600 whatever the umask removed.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::fchmod(fd, 0600);
            return std::pair{fd, p};
        }
        if (errno != EEXIST) return std::unexpected("cannot create " + p.string() + ": " + std::strerror(errno));
    }
    return std::unexpected("every name for " + stem + " in " + dir.string() + " is taken");
}

}  // namespace

std::expected<fs::path, std::string> write_zip(const std::vector<fs::path>& logs, const fs::path& dir,
                                               const std::string& stem, const std::string& om) {
    auto made = create_zip(dir, stem);
    if (!made) return std::unexpected(made.error());
    const auto [fd, zip] = *made;
    auto r = write_zip_to(logs, fd, zip, om);
    // close() runs whatever r holds, but its failure is reported only when there is no earlier
    // error. The file is new from create_zip, so removing it on failure costs no older archive.
    if (::close(fd) != 0 && r) r = std::unexpected("cannot finish " + zip.string() + ": " + std::strerror(errno));
    if (!r) {
        std::error_code ec;
        fs::remove(zip, ec);
        return std::unexpected(r.error());
    }
    return zip;
}

std::string om_text(const std::string& version, const std::tm& when) {
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M %z", &when);
    return "Vokra " + version + "\nlinux x86_64\n" + stamp + "\n";
}

// Resolves to the minute: two bundles made in the same minute share a stem, and create_zip tells
// them apart with "-2".
std::string zip_stem(const std::tm& when) {
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &when);
    return std::string("vokra-logg-") + stamp;
}

// A folder that user-dirs.dirs names but that does not exist turns off the fallback for its key:
// with DOWNLOAD naming a missing folder, ~/Downloads is not tried and the search goes on to the
// desktop.
fs::path destination(const SupportHost& h, const fs::path& log_dir) {
    if (h.home) {
        for (auto [key, fallback] : {std::pair{"DOWNLOAD", "Downloads"}, std::pair{"DESKTOP", "Desktop"}}) {
            auto d = user_dir(h, key);
            if (d && is_dir(*d)) return *d;
            if (!d && is_dir(*h.home / fallback)) return *h.home / fallback;
        }
    }
    return log_dir;
}

// log_dir and show may be empty functions, but local_now is called without a test and must be set.
// A chosen folder is checked first, so "ingen_mappe" comes back before the log folder is looked
// at.
std::expected<LoggPakke, std::string> sorvi_send_logg(const SupportHost& h, const std::optional<fs::path>& folder) {
    if (folder && (!folder->is_absolute() || !is_dir(*folder))) return std::unexpected(std::string("ingen_mappe"));
    auto dir = h.log_dir ? h.log_dir() : std::unexpected(std::string("no log folder"));
    if (!dir) return std::unexpected(std::string("ingen_logg"));
    std::vector<fs::path> logs;
    std::error_code ec;
    // increment(ec) reports through ec instead of throwing. An error ends the listing, and the
    // logs found so far are still bundled.
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto p = is_log_file(*it)) logs.push_back(*p);
    if (logs.empty()) return std::unexpected(std::string("ingen_logg"));
    std::sort(logs.begin(), logs.end());
    fs::path dest = folder ? folder->lexically_normal() : destination(h, *dir);
    // "/a/b/." and "/a/b/" name the folder "/a/b".
    for (std::string d = dest.string(); d.size() > 1 && d.back() == '/';) {
        d.pop_back();
        dest = d;
    }
    // Read once so that the zip's name and the time in om.txt agree.
    const std::tm now = h.local_now();
    auto written = write_zip(logs, dest, zip_stem(now), om_text(h.version, now));
    if (!written) {
        platform::log::warn(kTarget, "support: log zip not written ({})", written.error());
        return std::unexpected(std::string("skrivefeil"));
    }
    const fs::path zip = *written;
    if (h.show) {
        // The zip is complete by now, so failing to resolve its path or to show it does not fail
        // the call.
        auto canonical = fs::canonical(zip, ec);
        if (auto r = h.show(ec ? zip : canonical); !r)
            platform::log::info(kTarget, "support: could not show the zip ({})", r.error());
    }
    return LoggPakke{zip.filename().string(), utils::to_valid_utf8(dest.string()), h.version};
}

}  // namespace sorvi::support
