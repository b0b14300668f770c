#pragma once
// The owner migration: data made while nobody was signed in (the word list,
// the notes of "uten-konto", meetings without an owner marker, history and
// statistics rows without an owner) is given to an account, step by step,
// and eier.json records which account was active at the last run. Each step
// takes only what still has no owner, so a second run changes nothing.
// Also the small owner files other parts read and write.
#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvi::eier {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::eier";

struct OwnerFile {
    std::optional<std::string> aktiv;
    bool migrert = false;
    bool operator==(const OwnerFile&) const = default;
};

// eier.json of the data folder: {null, false} when there is none or it
// cannot be read. One that does not read whole says the migration has run
// (only it writes the file) with the active owner that still reads; it is
// kept aside, written anew and told first.
OwnerFile read_owner_state(const fs::path& data_dir);
// Two-space indented, "aktiv" first, no final newline, as a private file.
std::expected<void, std::string> write_owner_state(const fs::path& data_dir, const OwnerFile& f);
// The trimmed, non-empty string `user_id` of a JSON object in that file.
std::optional<std::string> stored_user_id(const fs::path& data_dir, const fs::path& file_name);
// The trimmed content of the folder's "eier" file, or nothing when blank.
std::optional<std::string> read_folder_owner(const fs::path& folder);
std::expected<void, std::string> write_owner_file(const fs::path& folder, const std::string& owner);

// An owner id that may name a folder: [A-Za-z0-9-]{1,64}.
bool valid_owner_id(std::string_view id);

struct WordEntry {
    std::string kind;
    bool enabled = true;
    std::string written;
    std::vector<std::string> spoken;
    nlohmann::json raw;  // the entry as stored
};

struct Note {
    std::string id;
    nlohmann::json content;  // the whole stored note
};

// What the migration reaches of the account, word lists, notes, meetings
// and history.
struct OwnerServices {
    std::function<std::optional<fs::path>()> data_dir;
    // Loads the account state (once) and gives the signed-in user id.
    std::function<std::optional<std::string>()> signed_in_owner;
    // Word lists, under their lock.
    std::function<std::unique_lock<std::mutex>()> lock_word_lists;
    std::function<std::expected<std::vector<WordEntry>, std::string>(const fs::path&)> load_entries;
    std::function<std::vector<WordEntry>()> default_list;
    std::function<std::expected<void, std::string>(const fs::path&, const std::vector<WordEntry>&)> write_list;
    // Notes, under their lock.
    std::function<std::unique_lock<std::mutex>()> lock_notes;
    std::function<std::vector<Note>(const fs::path& dir)> list_notes;
    std::function<std::expected<void, std::string>(const fs::path& dir, const Note&)> write_note;
    std::function<std::expected<void, std::string>(const fs::path& dir, const std::string& id)> delete_note;
    std::function<std::string()> new_note_id;
    // Meetings: ids, and the folder of an id (none for an id that names no folder).
    std::function<std::vector<std::string>()> list_meetings;
    std::function<std::optional<fs::path>(const std::string& id)> meeting_dir;
    // A connection to the history database; absent without a history manager.
    std::function<std::optional<std::expected<std::shared_ptr<sqlite3>, std::string>>()> history_connection;
    // The process-wide lists the text engine reads, for the signed-in owner.
    std::function<bool()> word_lists_fixed;
    std::function<void(const std::optional<std::string>& owner)> publish_active_lists;
    std::function<void()> nudge_company_list;
};

void migrate_to_owner(const OwnerServices& s);

}  // namespace sorvi::eier
