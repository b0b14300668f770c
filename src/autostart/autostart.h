#pragma once
// Launch at login: the XDG autostart entry
// `$XDG_CONFIG_HOME/autostart/no.vokra.desktop.desktop` (default `~/.config`),
// named as the program's desktop entry (the session starts it in a unit of
// that name, by which the desktop's portals know the program), whose Exec
// line starts this executable with `--login-item`. A present entry that is
// not `Hidden=true` reads as enabled (1), an absent one as not registered (0).
// The entry earlier versions wrote (`vokra.desktop`) is moved over as it is,
// the user's changes with it, once seen; a file of that name that is not
// this program's entry is left alone.
//
//   autostart::sync_login_item(shell, settings.autostart_enabled);
#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell/shell.h"
#include "platform/system/environment.h"

namespace autostart {

inline constexpr const char* kLogTarget = "orvik_app_lib::autostart";

// Where the entry lives; an error when neither XDG_CONFIG_HOME (absolute)
// nor HOME gives a folder.
std::expected<std::filesystem::path, std::string> login_item_path(const platform::system::Environment& env);
// 0 not registered, 1 enabled.
int login_item_status(const std::filesystem::path& entry);
// Moves the earlier versions' entry beside `entry` to it (removed instead
// where `entry` is there already); whether anything was moved or removed.
bool adopt_earlier_login_item(const std::filesystem::path& entry);
// One argument quoted by the Desktop Entry rules for Exec.
std::string quote_exec_argument(const std::string& arg);
// A string value by the Desktop Entry rules (\, newline and tab escaped).
std::string entry_value(const std::string& text);
// Whether the launchers users run start a program at this path from an Exec
// line: GLib's, dex and KIO each mishandle % (and dex $, " and `) though the
// rules quote them.
bool launchers_take(const std::string& path);
// The entry's text for an executable.
std::string desktop_entry(const std::filesystem::path& executable, const std::string& product_name);

std::expected<void, std::string> register_login_item(const std::filesystem::path& entry,
                                                     const std::filesystem::path& executable,
                                                     const std::string& product_name);
std::expected<void, std::string> unregister_login_item(const std::filesystem::path& entry);

// Whether this is the development build (its identifier is the development
// one, a build setting).
bool is_development_build();

struct LoginItemContext {
    const platform::system::Environment* env = nullptr;
    std::filesystem::path executable;
    std::string product_name = "Vokra";
    bool development = false;
};
void sync_login_item(const LoginItemContext& ctx, bool enabled);
void sync_login_item(platform::shell::Shell& shell, bool enabled);
// The entry exists and is enabled (for the login start decision).
bool login_item_enabled();

}  // namespace autostart
