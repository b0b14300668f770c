#pragma once
// Moving a copy that runs from a read-only mount (a mounted medium under
// /media/ or /run/media/) into the applications folder (~/.local/opt), with
// its desktop entry, and restarting from there. An older or equal copy
// already there is replaced in a safe order; a newer one is opened instead.
// The install folder's layout is in platform/system/bundle.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_identity.h"
#include "platform/system/bundle.h"
#include "sorvi/oppdatering/oppdatering.h"

namespace sorvi::flytt {

namespace fs = std::filesystem;

// "1.3.0-beta.1" -> {1, 3, 0}; a part that is not all digits (or does not
// fit 64 bits) counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether `a` is newer than `b` (missing places count as 0).
bool newer(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
bool newer_version(std::string_view a, std::string_view b);

// The install folder when it must move; none otherwise.
std::optional<fs::path> flytt_status(platform::system::Bundles& b);
// This executable's path for other programs to register, or "ingen_sti"
// (unknown) or "flytt_app" (a translocated copy).
std::expected<std::string, std::string> exe_path_for_registration(platform::system::Bundles& b);

struct MoveHost {
    platform::system::Bundles* bundles = &platform::system::system_bundles();
    std::string running_version;
    oppdatering::RestartHost restart;
    // Writes the desktop entry of the copy at `dest` (into
    // $XDG_DATA_HOME/applications); a failure is logged by the caller.
    std::function<std::expected<void, std::string>(const fs::path& dest)> write_desktop_entry;
};

// «Flytt og start på nytt»: null (the call may never answer: the process
// exits) or one of "ikke_nodvendig", "ingen_tilgang", "feil".
std::expected<void, std::string> sorvi_flytt_til_programmer(const MoveHost& h);

// The desktop entry's file name, in an install folder and in the
// applications folder: the program's identifier, by which the desktop's
// portals know the program a launcher starts from it.
inline constexpr const char* kEntryName = VOKRA_APP_IDENTIFIER ".desktop";
// The entry's alias beside it, named by the identifier alone: that name ends
// in ".desktop" already, so GLib and gtk-launch take it for a desktop id as
// it stands (`gtk-launch no.vokra.desktop`). Hidden from menus; it names no
// window class, so the windows stay matched to the entry.
inline constexpr const char* kAliasName = VOKRA_APP_IDENTIFIER;
// The name GTK gives the program's windows (the launcher's name): their X11
// instance name (WM_CLASS) and their Wayland app id, which the entry names as
// StartupWMClass to match them to it.
inline constexpr const char* kWindowClass = "vokra";

enum class EntryFile { Entry, Alias };

// A desktop file of an install folder (its template is the one
// `cmake --install` fills, tools/install/no.vokra.desktop.desktop.in): Exec
// names the folder's launcher by its absolute path, which every launcher
// runs as it stands.
std::string desktop_entry(const fs::path& install_folder, EntryFile which = EntryFile::Entry);
std::string_view desktop_entry_template();
// The file's name.
const char* entry_file_name(EntryFile which);

// Writes `text` to `file` (replaced whole, readable by all): for the entry
// and its alias in an install folder or in the applications folder.
std::expected<void, std::string> write_entry_file(const fs::path& file, const std::string& text);

// Makes the install folder's own entry and its alias (which a user links or
// copies into the applications folder) name this folder, as after a move or
// an update from an archive made elsewhere, or an install made before the
// alias was: true when one was written, false when both named it already.
std::expected<bool, std::string> keep_folder_entry(const fs::path& install_folder);

// Adds the alias beside the user's entry in the applications folder `apps`
// when that entry starts this folder's program (linked to the folder's entry
// or copied, as installs made before the alias were set up) and no file of
// the alias's name is there: a link to the folder's alias beside a link, a
// copy beside a copy. True when it was added.
std::expected<bool, std::string> add_alias_beside_entry(const fs::path& install_folder, const fs::path& apps);

}  // namespace sorvi::flytt
