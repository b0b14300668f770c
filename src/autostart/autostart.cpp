/*
 * Keeps the XDG autostart entry in step with the launch-at-login setting. sync_login_item finds
 * the entry's path, takes over an entry under the earlier name, reads the status, and then writes
 * or removes the file. The file itself is the only record of the state, so login_item_enabled
 * reads it afresh on each call. Errors in applying the setting are logged and do not reach the
 * caller.
 */
#include "autostart/autostart.h"

#include <fstream>
#include <sstream>

#include "app_facts/package_info.h"
#include "app_identity.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "platform/system/process.h"
#include "utils/env_flag.h"

#ifndef VOKRA_DEV_IDENTIFIER
// Joined to the identifier as adjacent string literals, so VOKRA_APP_IDENTIFIER has to be a
// literal too.
#define VOKRA_DEV_IDENTIFIER VOKRA_APP_IDENTIFIER ".dev"
#endif

namespace autostart {

namespace log = platform::log;

// A relative XDG_CONFIG_HOME is passed over like an empty one: with XDG_CONFIG_HOME=conf and
// HOME=/home/u the folder is /home/u/.config/autostart.
std::expected<std::filesystem::path, std::string> login_item_path(const platform::system::Environment& env) {
    std::filesystem::path base;
    if (auto x = env.get("XDG_CONFIG_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute()) base = *x;
    else if (auto h = env.get("HOME"); h && !h->empty()) base = std::filesystem::path(*h) / ".config";
    else return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
    return base / "autostart" / (VOKRA_APP_IDENTIFIER ".desktop");
}

namespace {

constexpr const char* kEarlierEntry = "vokra.desktop";

// Whether the file is a login item this program wrote: its Exec starts a
// program with the login item's one argument.
bool is_our_login_item(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
        // A file with CRLF line ends would otherwise fail the exact comparison with the group
        // header and the test of the line's end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') in_main = line == "[Desktop Entry]";
        else if (in_main && line.starts_with("Exec=")) return line.size() > 5 && line.ends_with(" --login-item");
    }
    return false;
}

}  // namespace

bool adopt_earlier_login_item(const std::filesystem::path& entry) {
    const auto earlier = entry.parent_path() / kEarlierEntry;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under the earlier name is left
    // alone. The first test covers an entry that itself has the earlier name, which must not be
    // treated as its own predecessor.
    if (earlier == entry || !std::filesystem::is_regular_file(std::filesystem::symlink_status(earlier, ec)) ||
        !is_our_login_item(earlier))
        return false;
    // A dangling link at the new path also counts as present here, so the rename below does not
    // replace it.
    if (std::filesystem::exists(std::filesystem::symlink_status(entry, ec))) {
        // Both would start the program at login.
        if (!std::filesystem::remove(earlier, ec)) {
            log::warn("orvik_app_lib::autostart", "Failed to remove the earlier login item {}: {}", earlier.string(),
                      ec.message());
            return false;
        }
        log::info("orvik_app_lib::autostart", "Removed the earlier login item {}", earlier.string());
        return true;
    }
    std::filesystem::rename(earlier, entry, ec);
    if (ec) {
        log::warn("orvik_app_lib::autostart", "Failed to move the login item {} to {}: {}", earlier.string(),
                  entry.string(), ec.message());
        return false;
    }
    log::info("orvik_app_lib::autostart", "Moved the login item {} to {}", earlier.string(), entry.string());
    return true;
}

// An entry that cannot be opened reads as 0. Otherwise only Hidden=true in the main group turns it
// off, so even an empty file reads as 1.
int login_item_status(const std::filesystem::path& entry) {
    std::ifstream in(entry);
    if (!in) return 0;
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') in_main = line == "[Desktop Entry]";
        else if (in_main && line == "Hidden=true") return 0;
    }
    return 1;
}

std::string quote_exec_argument(const std::string& arg) {
    // Reserved characters put the argument in double quotes, inside which
    // `"`, backquote, `$` and `\` take a backslash; `%` is doubled always. The
    // value is then escaped as a string value (each backslash doubled).
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs the quotes, or it would vanish from the command line.
    bool quote = arg.empty();
    for (char c : arg)
        if (reserved.find(c) != std::string::npos) quote = true;
    std::string q;
    for (char c : arg) {
        // The percent sign is doubled with or without quotes, since a single one begins a field
        // code in Exec: 100% becomes 100%%.
        if (c == '%') {
            q += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) q += '\\';
        q += c;
    }
    if (quote) q = "\"" + q + "\"";
    // This second escaping must come last, because a reader undoes it first. For /opt/a b$c the
    // quoting gives "/opt/a b\$c" and this step "/opt/a b\\$c"; a backslash in the path ends up as
    // four.
    return entry_value(q);
}

// Works in one pass over the input, so the backslashes it adds are not escaped again. A raw
// newline would end the line and leave the rest to be read as a line of its own.
std::string entry_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

bool launchers_take(const std::string& path) { return path.find_first_of("%$\"`\\\n\t") == std::string::npos; }

// The argument --login-item has to stay last on the Exec line: is_our_login_item recognises the
// program's entries by that ending.
std::string desktop_entry(const std::filesystem::path& executable, const std::string& product_name) {
    std::ostringstream o;
    o << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << product_name << "\n"
      << "Exec=" << quote_exec_argument(executable.string()) << " --login-item\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
    return o.str();
}

std::expected<void, std::string> register_login_item(const std::filesystem::path& entry,
                                                     const std::filesystem::path& executable,
                                                     const std::string& product_name) {
    std::error_code ec;
    // A folder that exists already is no error here; ec is set only when the folder cannot be
    // made.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected("failed to create " + entry.parent_path().string() + ": " + ec.message());
    if (auto r = platform::replace_private_file(entry, desktop_entry(executable, product_name)); !r)
        return std::unexpected(r.error().message);
    return {};
}

std::expected<void, std::string> unregister_login_item(const std::filesystem::path& entry) {
    std::error_code ec;
    // remove returns false without an error when the file is absent, so unregistering twice
    // succeeds both times.
    if (!std::filesystem::remove(entry, ec) && ec) return std::unexpected("failed to remove " + entry.string() + ": " + ec.message());
    return {};
}

bool is_development_build() { return std::string_view(VOKRA_DEV_IDENTIFIER) == vokra::kAppIdentifier; }

void sync_login_item(const LoginItemContext& ctx, bool enabled) {
    // Returns before the adoption step, so a development build without the flag leaves both the
    // present and the earlier entry untouched.
    if (ctx.development && !utils::env_flag("SORVI_DEV_AUTOSTART")) return;
    auto entry = login_item_path(*ctx.env);
    if (!entry) {
        log::warn(kLogTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, entry.error());
        return;
    }
    // Has to run before the status is read: an earlier entry that was just moved then counts as
    // registered, and one the user had hidden reads as 0.
    adopt_earlier_login_item(*entry);
    const int status = login_item_status(*entry);
    if (enabled) {
        // An enabled entry is left as it stands, the user's edits included. An absent or hidden
        // one is written anew, which drops its Hidden line.
        if (status == 1) return;
        if (auto r = register_login_item(*entry, ctx.executable, ctx.product_name); !r)
            log::warn(kLogTarget, "Failed to register login item: {}", r.error());
        else log::info(kLogTarget, "Registered the login item: the autostart entry {}", entry->string());
    } else {
        std::error_code ec;
        // Tests for the file and not for the status, because a hidden entry reads as 0 and still
        // has to be removed.
        if (!std::filesystem::exists(*entry, ec)) return;
        if (auto r = unregister_login_item(*entry); !r) log::warn(kLogTarget, "Failed to unregister login item: {}", r.error());
        else log::info(kLogTarget, "Unregistered the login item: removed the autostart entry {}", entry->string());
    }
}

// Gathers the context from the running program; the decisions are all in the overload that takes
// it, which can also be called with another environment.
void sync_login_item(platform::shell::Shell& shell, bool enabled) {
    LoginItemContext ctx;
    ctx.env = &platform::system::process_environment();
    ctx.executable = platform::system::launch_executable().value_or(std::filesystem::path());
    ctx.product_name = app::package_info(shell).product_name;
    ctx.development = is_development_build();
    sync_login_item(ctx, enabled);
}

bool login_item_enabled() {
    auto entry = login_item_path(platform::system::process_environment());
    if (!entry) return false;
    // A development build reads the earlier entry where it stands.
    if (is_development_build()) {
        const auto earlier = entry->parent_path() / kEarlierEntry;
        // The earlier entry counts only while the present one is absent, the same precedence that
        // adoption gives.
        if (!std::filesystem::exists(*entry) && is_our_login_item(earlier)) return login_item_status(earlier) == 1;
    } else {
        // This query can change the disk: it moves or removes the earlier entry, so that the
        // status below is read from the file that remains.
        adopt_earlier_login_item(*entry);
    }
    return login_item_status(*entry) == 1;
}

}  // namespace autostart
