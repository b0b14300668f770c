/*
 * Keeps the list of meeting folders in mapper.json and answers the commands that list, add, rename
 * and delete them. A changing command reads the list through folders_to_change, alters it in
 * memory and saves it with write_folders, all under FOLDER_LIST_LOCK. It then lets the lock go and
 * calls emit_folders_changed, which takes the same lock to read the file again. Deleting also
 * clears the folder from the running recording and from saved meetings, each under its own lock
 * after the list's is released.
 */
#include "sorvi/mote/mapper.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/shell/events.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/privat.h"
#include "sorvi_text/unicode.h"
#include "user_errors/user_errors.h"

namespace sorvi::mote::mapper {

namespace fs = std::filesystem;

// Not recursive: code that holds it must not call list_folders or emit_folders_changed.
std::mutex FOLDER_LIST_LOCK;

namespace {

fs::path file_of(const fs::path& data) { return meetings_root(data) / std::string(kFile); }

std::int64_t now_ms(const MoteApp& app) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock_ref().system_now().time_since_epoch())
        .count();
}

// The file's form: pretty, two-space indentation.
std::string folders_file_text(const std::vector<Mappe>& folders) {
    return folders.empty() ? std::string("[]")
                           : strict_json::write(folders).dump(2, ' ', false,
                                                              nlohmann::ordered_json::error_handler_t::replace);
}

// The pointer leads into `folders` and is good until that vector changes; null means no such id.
const Mappe* by_id(const std::vector<Mappe>& folders, std::string_view id) {
    for (const auto& f : folders)
        if (f.id == id) return &f;
    return nullptr;
}

}  // namespace

namespace {

// The list a change builds on; an unreadable file is left as it is, and
// the answer says why where the system did (every name a link, no leave
// to read), as a failed write's does.
std::expected<std::vector<Mappe>, std::string> folders_to_change(const fs::path& data) {
    auto folders = read_folder_file(data);
    if (!folders) {
        platform::log::warn(kTarget, "Folders: mapper.json is unreadable, left as it is ({})", folders.error().message);
        return std::unexpected(std::string(user_errors::save_failure_code(folders.error().code)));
    }
    return std::move(*folders);
}

// A list that could not be written: why, as the code the page words; the
// path and the system's text are for the log.
std::unexpected<std::string> not_saved(const platform::FileError& e) {
    platform::log::warn(kTarget, "Folders: not saved ({})", e.message);
    return std::unexpected(std::string(user_errors::save_failure_code(e.code)));
}

}  // namespace

std::string Mappe::serialize() const { return strict_json::to_text(*this); }

// Takes no lock although it may write: a list that does not parse is replaced by its readable
// part. list_folders and the changing commands therefore call it with FOLDER_LIST_LOCK held.
std::expected<std::vector<Mappe>, platform::FileError> read_folder_file(const fs::path& data) {
    const fs::path p = file_of(data);
    auto text = platform::read_own_file(p);
    // No file yet is the normal state before the first folder; other read errors go back to the
    // caller.
    if (!text && text.error().code == ENOENT) return std::vector<Mappe>{};
    if (!text) return std::unexpected(std::move(text.error()));
    auto list = strict_json::read_text<std::vector<Mappe>>(*text);
    if (list) return std::move(*list);
    // A damaged list keeps every folder that still reads; the file is kept
    // aside before they are written in its place.
    auto salvaged = strict_json::salvage_records<Mappe>(*text);
    auto kept = platform::damaged::repair(platform::own_place(p).path, "mapper", salvaged.items.size(),
                                          folders_file_text(salvaged.items), *text);
    // The salvaged folders are withheld when the repair fails, since a change built on them would
    // overwrite the damaged original. The message joins both reasons; the code is the repair's,
    // from which folders_to_change picks its answer.
    if (!kept) return std::unexpected(platform::FileError{list.error().to_string() + "; " + kept.error().message, kept.error().code});
    return std::move(salvaged.items);
}

// The reason for a failure is lost here, so a change must build on folders_to_change instead.
std::vector<Mappe> read_folders(const fs::path& data) { return read_folder_file(data).value_or(std::vector<Mappe>{}); }

std::vector<Mappe> list_folders(const fs::path& data) {
    std::vector<Mappe> folders;
    {
        std::lock_guard lk(FOLDER_LIST_LOCK);
        folders = read_folders(data);
    }
    std::vector<std::pair<std::string, Mappe>> keyed;
    keyed.reserve(folders.size());
    // The lower-cased key is made once per folder, and as an argument it is finished before
    // emplace_back moves `f` into the pair.
    for (auto& f : folders) keyed.emplace_back(sorvi_text::to_lower(f.navn), std::move(f));
    // Keys compare byte by byte, so "Zebra" comes before "ærend"; names that differ in case alone
    // keep their order from the file.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Mappe> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

std::optional<std::string> find_folder(const fs::path& data, std::string_view id) {
    auto folders = read_folder_file(data);
    if (!folders) return std::nullopt;
    if (const Mappe* f = by_id(*folders, id)) return f->navn;
    return std::nullopt;
}

// Example: "  Uke   12 " becomes "Uke 12". The cut comes after the joining and counts characters,
// not bytes, so a letter like ø is not split.
std::optional<std::string> clean_name(std::string_view text) {
    std::string joined;
    for (auto piece : sorvi_text::split_whitespace(text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    if (joined.empty()) return std::nullopt;
    return std::string(sorvi_text::char_prefix(joined, kNameChars));
}

bool same_name(std::string_view a, std::string_view b) { return sorvi_text::equals_lower(a, b); }

std::expected<void, platform::FileError> ensure_meetings_root(const fs::path& data) {
    const fs::path root = meetings_root(data);
    if (auto made = platform::create_private_dir(root); !made) return made;
    struct stat st {};
    // lstat and the link test keep the mode change off a linked root, since fs::permissions would
    // follow the link. A root at 0755 is brought to 0700; if that fails, a warning is logged and
    // the call still succeeds.
    if (::lstat(root.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 0777) != 0700) {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
        privat::warn_mode_not_changed(ec ? std::expected<void, std::error_code>(std::unexpected(ec))
                                         : std::expected<void, std::error_code>());
    }
    return {};
}

std::expected<void, platform::FileError> write_folders(const fs::path& data, const std::vector<Mappe>& folders) {
    if (auto root = ensure_meetings_root(data); !root) return root;
    return privat::write_private(file_of(data), folders_file_text(folders));
}

std::string folders_to_json(const std::vector<Mappe>& folders) { return strict_json::to_text(folders); }

std::optional<std::string> new_folder_id(const std::function<bool(std::string_view)>& taken) {
    // The bound ends the search when `taken` keeps saying yes; after 64 tries the answer is none.
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char b[4];
        if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return std::nullopt;
        char id[11];
        // Four bytes make eight hex digits: 0a ff 00 3c gives "m_0aff003c", which with the closing
        // zero fills the 11 chars.
        std::snprintf(id, sizeof id, "m_%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
        if (!taken || !taken(id)) return std::string(id);
    }
    return std::nullopt;
}

void emit_folders_changed(const MoteApp& app, const fs::path& data, const FolderHooks& hooks) {
    const auto folders = list_folders(data);
    if (app.emitter) {
        // The change is already on disk, so an emitter that throws is ignored and the tray is
        // still brought up to date.
        try {
            app.emitter->emit(kEvent, strict_json::to_value(folders));
        } catch (...) {
        }
    }
    if (hooks.sync_tray) hooks.sync_tray();
}

std::string sorvi_mapper_list(const MoteApp& app) {
    auto data = data_dir(app);
    if (!data) return "[]";
    return folders_to_json(list_folders(*data));
}

std::expected<Mappe, std::string> sorvi_mappe_ny(const MoteApp& app, const FolderHooks& hooks, std::string_view navn) {
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto name = clean_name(navn);
    if (!name) return std::unexpected(std::string("tomt_navn"));
    Mappe folder;
    {
        std::lock_guard lk(FOLDER_LIST_LOCK);
        auto folders = folders_to_change(*data);
        if (!folders) return std::unexpected(folders.error());
        const std::int64_t now = now_ms(app);
        auto same = std::find_if(folders->begin(), folders->end(), [&](const Mappe& f) { return same_name(f.navn, *name); });
        // An existing name is no error: asking for "salg" when "Salg" exists returns the stored
        // folder with its id and spelling, and nothing is written.
        if (same != folders->end()) {
            folder = *same;
        } else {
            // Checked against the list read under this same lock, so no other command can take the
            // id before the save.
            auto id = new_folder_id([&](std::string_view candidate) { return by_id(*folders, candidate) != nullptr; });
            if (!id) return std::unexpected(std::string("lagre_feil"));
            folder = Mappe{*id, *name, now};
            folders->push_back(folder);
            if (auto w = write_folders(*data, *folders); !w) return not_saved(w.error());
        }
    }
    emit_folders_changed(app, *data, hooks);
    return folder;
}

std::expected<Mappe, std::string> sorvi_mappe_navn(const MoteApp& app, const FolderHooks& hooks, std::string_view id,
                                                   std::string_view navn) {
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto name = clean_name(navn);
    if (!name) return std::unexpected(std::string("tomt_navn"));
    Mappe changed;
    {
        std::lock_guard lk(FOLDER_LIST_LOCK);
        auto folders = folders_to_change(*data);
        if (!folders) return std::unexpected(folders.error());
        // The folder's own entry is left out so that "salg" can become "Salg". This runs before
        // the id is looked up, so an unknown id with a taken name answers "finnes".
        for (const auto& f : *folders)
            if (f.id != id && same_name(f.navn, *name)) return std::unexpected(std::string("finnes"));
        auto it = std::find_if(folders->begin(), folders->end(), [&](const Mappe& f) { return f.id == id; });
        if (it == folders->end()) return std::unexpected(std::string("ugyldig"));
        it->navn = *name;
        changed = *it;
        if (auto w = write_folders(*data, *folders); !w) return not_saved(w.error());
    }
    emit_folders_changed(app, *data, hooks);
    return changed;
}

std::expected<void, std::string> sorvi_mappe_slett(const MoteApp& app, const FolderHooks& hooks, std::string_view id) {
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    {
        std::lock_guard lk(FOLDER_LIST_LOCK);
        auto folders = folders_to_change(*data);
        if (!folders) return std::unexpected(folders.error());
        auto it = std::find_if(folders->begin(), folders->end(), [&](const Mappe& f) { return f.id == id; });
        if (it == folders->end()) return std::unexpected(std::string("ugyldig"));
        folders->erase(it);
        // The list is saved first: if that fails, no meeting has lost its folder yet.
        if (auto w = write_folders(*data, *folders); !w) return not_saved(w.error());
    }
    {
        // The meeting being recorded has a record in memory, so its folder is cleared there too.
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        if (RECORDING_SLOT && RECORDING_SLOT->meta.mappe == id) RECORDING_SLOT->meta.mappe.reset();
    }
    for (const auto& m : list_meetings(*data)) {
        if (m.mappe != id) continue;
        auto dir = meeting_dir(*data, m.id);
        if (!dir) continue;
        std::optional<MoteMeta> saved;
        {
            // Covers both the read and the write. The record is read anew because saving the
            // listed copy could undo a title changed since the listing.
            std::lock_guard lk(lagring::MEETING_FILE_LOCK);
            auto meta = lagring::read_meta(*dir);
            if (!meta) continue;
            meta->mappe.reset();
            if (lagring::write_meta(*dir, *meta)) saved = std::move(*meta);
        }
        // Sent once the lock is free, and for saved records alone. A meeting that cannot be read
        // or written is passed over, and the deletion still succeeds.
        if (saved) emit_changed(app, *saved);
    }
    emit_folders_changed(app, *data, hooks);
    return {};
}

}  // namespace sorvi::mote::mapper
