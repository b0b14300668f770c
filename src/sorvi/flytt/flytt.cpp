/*
 * Copies the install folder to the applications folder when it runs from a translocated path or
 * read-only removable media, and writes the desktop files that start it. flytt_status decides
 * whether a move is needed, and sorvi_flytt_til_programmer acts on its answer: copy under a
 * temporary name, rename into place, write the desktop entry, restart. The source folder is left
 * where it is. desktop_entry makes the text that keep_folder_entry and add_alias_beside_entry
 * store or compare.
 */
#include "sorvi/flytt/flytt.h"

#include <charconv>

#include "autostart/autostart.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "utils/text.h"

namespace sorvi::flytt {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::flytt";

// Either a refusal of access, with no text, or another error with its message. The text reaches
// only the log; callers get one of two codes.
struct Failure {
    bool no_access = false;
    std::string text;
    std::string debug() const { return no_access ? "IngenTilgang" : "Feil(\"" + text + "\")"; }
};

Failure mapped(const std::error_code& ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return {true, {}};
    return {false, ec.message()};
}

// Compares text only and resolves no links. The added slash keeps "/mediaold/x" from counting as
// under "/media", and the folder itself does not count either.
bool under(const std::string& path, const fs::path& folder) {
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) prefix += '/';
    return path.size() > prefix.size() && path.starts_with(prefix);
}

}  // namespace

// Cuts the suffix at the first "-" or "+", then reads the parts between dots: "1.10.0-beta+7"
// gives {1, 10, 0}. A part that is not a number counts as 0, so "1.x.3" gives {1, 0, 3} and empty
// text {0}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> out;
    while (true) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        std::uint64_t v = 0;
        bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
            // The part is all digits here, so only a value too large for 64 bits fails; it counts
            // as 0 as well.
            if (ec != std::errc() || p != part.data() + part.size()) v = 0;
        }
        out.push_back(v);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

// Missing parts count as 0, so {1, 2} and {1, 2, 0} are equal and neither is newer. Parts compare
// as numbers: 1.10 is newer than 1.9.
bool newer(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

bool newer_version(std::string_view a, std::string_view b) { return newer(parse_version(a), parse_version(b)); }

// A folder means a move is needed; nothing means it is not, or that the place could not be found
// out. A removable medium counts only when it is read-only.
std::optional<fs::path> flytt_status(platform::system::Bundles& b) {
    auto exe = b.executable();
    if (!exe) return std::nullopt;
    auto folder = platform::system::install_folder_of(*exe);
    if (!folder) return std::nullopt;
    const std::string text = utils::to_valid_utf8(folder->string());
    if (text.find("/AppTranslocation/") != std::string::npos) return folder;
    const bool removable = under(text, b.root() / "media") || under(text, b.root() / "run" / "media");
    if (removable && b.read_only(*folder)) return folder;
    return std::nullopt;
}

// A translocated path is refused with its own code, so that it is not registered as the program's
// address.
std::expected<std::string, std::string> exe_path_for_registration(platform::system::Bundles& b) {
    auto exe = b.executable();
    if (!exe) return std::unexpected(std::string("ingen_sti"));
    std::string text = utils::to_valid_utf8(exe->string());
    if (text.find("/AppTranslocation/") != std::string::npos) return std::unexpected(std::string("flytt_app"));
    return text;
}

const char* entry_file_name(EntryFile which) { return which == EntryFile::Entry ? kEntryName : kAliasName; }

// Each mark is replaced once, and a mark the template lacks is passed over. Exec needs the quoting
// of a command argument, Icon only that of a plain value. The alias carries NoDisplay=true, which
// keeps it out of menus, while the entry names the window class.
std::string desktop_entry(const fs::path& install_folder, EntryFile which) {
    std::string text(desktop_entry_template());
    const auto fill = [&text](std::string_view mark, const std::string& value) {
        if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
    };
    fill("@VOKRA_ENTRY_EXEC@", autostart::quote_exec_argument((install_folder / "bin" / "vokra").string()));
    fill("@VOKRA_ENTRY_ICON@", autostart::entry_value((install_folder / "resources" / "vokra.png").string()));
    fill("@VOKRA_ENTRY_ROLE@", which == EntryFile::Entry ? std::string("StartupWMClass=") + kWindowClass
                                                         : std::string("NoDisplay=true"));
    return text;
}

std::expected<void, std::string> write_entry_file(const fs::path& file, const std::string& text) {
    if (auto r = platform::replace_private_file(file, text); !r) return std::unexpected(r.error().message);
    std::error_code ec;
    // Opens the file to reading by everyone (0644). The result tells only whether the text was
    // written, not whether the mode changed.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
    return {};
}

std::expected<bool, std::string> keep_folder_entry(const fs::path& install_folder) {
    bool written = false;
    for (const EntryFile which : {EntryFile::Entry, EntryFile::Alias}) {
        const fs::path file = install_folder / entry_file_name(which);
        const std::string wanted = desktop_entry(install_folder, which);
        // A file that already has the wanted text is left untouched, so a run with nothing to
        // change returns false.
        if (auto now = platform::read_file(file); now && *now == wanted) continue;
        if (auto r = write_entry_file(file, wanted); !r) return std::unexpected(r.error());
        written = true;
    }
    return written;
}

std::expected<bool, std::string> add_alias_beside_entry(const fs::path& install_folder, const fs::path& apps) {
    const fs::path entry = apps / kEntryName, alias = apps / kAliasName;
    std::error_code ec;
    // Anything of that name (a dangling link too) is the user's.
    if (fs::symlink_status(alias, ec).type() != fs::file_type::not_found) return false;
    const auto text = platform::read_file(entry);
    if (!text) return false;
    // The alias is added only beside an entry that starts this very installation. The line breaks
    // on both sides make the whole line match: the same path followed by an argument does not. The
    // one put before the text lets a first line match too.
    const std::string exec =
        "\nExec=" + autostart::quote_exec_argument((install_folder / "bin" / "vokra").string()) + "\n";
    if (("\n" + *text).find(exec) == std::string::npos) return false;
    // The alias takes the entry's form: a link into the install folder beside a link, a file of
    // its own beside a file.
    if (fs::is_symlink(entry, ec)) {
        fs::create_symlink(install_folder / kAliasName, alias, ec);
        if (ec) return std::unexpected(ec.message());
        return true;
    }
    if (auto r = write_entry_file(alias, desktop_entry(install_folder, EntryFile::Alias)); !r)
        return std::unexpected(r.error());
    return true;
}

std::expected<void, std::string> sorvi_flytt_til_programmer(const MoveHost& h) {
    auto& b = *h.bundles;
    auto bundle = flytt_status(b);
    if (!bundle) return std::unexpected(std::string("ikke_nodvendig"));
    auto fail = [](const Failure& f) -> std::expected<void, std::string> {
        platform::log::warn(kTarget, "flytt: not moved ({})", f.debug());
        return std::unexpected(std::string(f.no_access ? "ingen_tilgang" : "feil"));
    };
    const std::string name = bundle->filename().string();
    if (name.empty()) return fail({false, "no bundle name"});
    auto apps = b.applications_folder();
    if (!apps) return fail({false, "no home folder"});
    std::error_code ec;
    fs::create_directories(*apps, ec);
    if (ec) return fail(mapped(ec));
    const fs::path dest = *apps / name;
    const bool existed = b.exists(dest);
    bool open_existing = false;
    if (existed) {
        auto there = b.version_of(dest);
        // Only a strictly newer copy is kept. With 1.9.2 running, an installed 1.10.0 is opened,
        // while 1.9.2, 1.8 or one with no readable version is replaced.
        if (there && newer_version(*there, h.running_version)) {
            platform::log::info(kTarget, "flytt: a newer copy is in Programmer; opening it");
            open_existing = true;
        }
    }
    if (!open_existing) {
        const std::string pid = std::to_string(b.pid());
        // Both names lie in the destination's own folder, so the renames need not cross file
        // systems; the process id keeps two running copies apart.
        const fs::path tmp = *apps / ("." + name + ".ny-" + pid);
        const fs::path old = *apps / ("." + name + ".gammel-" + pid);
        (void)b.remove_all(tmp);
        // Making and removing an empty folder shows a refused write before the copying starts, and
        // leaves the name free for copy_tree.
        if (auto r = b.create_directory(tmp); !r) return fail(mapped(r.error()));
        if (auto r = b.remove_all(tmp); !r) return fail(mapped(r.error()));
        if (auto r = b.copy_tree(*bundle, tmp); !r) {
            (void)b.remove_all(tmp);
            return fail(mapped(r.error()));
        }
        // No quarantine attribute exists here; nothing to clear on the copy.
        if (existed) {
            // The old copy must step aside first, since a folder cannot be renamed onto one that
            // has content.
            if (auto r = b.rename(dest, old); !r) {
                (void)b.remove_all(tmp);
                return fail(mapped(r.error()));
            }
        }
        if (auto r = b.rename(tmp, dest); !r) {
            // Puts the old copy back, so a failed swap does not leave the place empty.
            if (existed) (void)b.rename(old, dest);
            (void)b.remove_all(tmp);
            return fail(mapped(r.error()));
        }
        if (existed) {
            // The new copy is already in place, so a leftover old folder is only logged.
            if (auto r = b.remove_all(old); !r)
                platform::log::warn(kTarget, "flytt: the old copy was not removed ({})", r.error().message());
        }
        platform::log::info(kTarget, "flytt: copied to {}", dest.string());
    }
    if (h.write_desktop_entry) {
        if (auto r = h.write_desktop_entry(dest); !r)
            platform::log::warn(kTarget, "flytt: the desktop entry was not written ({})", r.error());
    }
    const auto& rh = h.restart;
    // Holds its own copies of the restart functions and the path, because the answer to the
    // question may come after this function has returned.
    auto relaunch = [rh, dest] {
        if (auto r = oppdatering::relaunch_after_exit(rh, dest); !r)
            platform::log::warn(kTarget, "flytt: could not start the new copy ({})", r.error());
    };
    // Without a recording, or without a way to ask about one, the restart follows at once.
    if (!(rh.meeting_recording && rh.meeting_recording())) {
        relaunch();
        return {};
    }
    if (rh.show_main_window) rh.show_main_window();
    // Success is returned without waiting for the answer. On a no, the new copy stays in place and
    // this process runs on.
    if (rh.ask)
        rh.ask(rh.app_name, rh.question, rh.confirm, rh.cancel, [rh, relaunch](bool confirmed) {
            if (confirmed) rh.spawn_thread(relaunch);
        });
    return {};
}

}  // namespace sorvi::flytt
