#pragma once
// The user's meeting folders: "mapper.json" in <data>/moter, a JSON array of
// `Mappe` (pretty, two-space indentation), its one lock, the change event
// "sorvi-mapper" and the four folder commands.
//
// Every reader and writer of the file holds FOLDER_LIST_LOCK for its whole
// read-change-write, and never takes the meeting-file lock while it holds it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/mote.h"

namespace sorvi::mote::mapper {

inline constexpr std::string_view kFile = "mapper.json";
inline constexpr std::string_view kEvent = "sorvi-mapper";
inline constexpr std::size_t kNameChars = 40;

struct Mappe {
    std::string id;  // "m_" and eight lower-case hex digits
    std::string navn;
    std::int64_t opprettet = 0;  // Unix milliseconds
    bool operator==(const Mappe&) const = default;
    std::string serialize() const;
};

extern std::mutex FOLDER_LIST_LOCK;

// The list as stored; empty when the file is missing. An existing file that
// does not read as a list is an error, so that no writer builds on nothing.
std::expected<std::vector<Mappe>, platform::FileError> read_folder_file(const std::filesystem::path& data);
// The same, with an unreadable file as an empty list.
std::vector<Mappe> read_folders(const std::filesystem::path& data);
// Under the lock, sorted by lower-cased name (stable).
std::vector<Mappe> list_folders(const std::filesystem::path& data);
// The name of the folder with the id; none when unknown or unreadable.
std::optional<std::string> find_folder(const std::filesystem::path& data, std::string_view id);

// Whitespace runs become one space, the first 40 characters kept; none when empty.
std::optional<std::string> clean_name(std::string_view text);
bool same_name(std::string_view a, std::string_view b);

// Creates <data>/moter 0700 (and its mode), then writes the list privately.
std::expected<void, platform::FileError> write_folders(const std::filesystem::path& data,
                                                       const std::vector<Mappe>& folders);
// Makes <data>/moter exist with mode 0700.
std::expected<void, platform::FileError> ensure_meetings_root(const std::filesystem::path& data);
std::string folders_to_json(const std::vector<Mappe>& folders);

// A fresh "m_xxxxxxxx" from the system's entropy, drawn again while `taken`
// says it is in use; none when the source fails.
std::optional<std::string> new_folder_id(const std::function<bool(std::string_view)>& taken);

// What the folder commands reach beyond the meetings' application handle.
struct FolderHooks {
    std::function<void()> sync_tray;  // after every change
};

// Sends the sorted list as "sorvi-mapper", then brings the tray up to date.
void emit_folders_changed(const MoteApp& app, const std::filesystem::path& data, const FolderHooks& hooks);

// The bodies of the folder commands: the answer's JSON text or a code.
std::string sorvi_mapper_list(const MoteApp& app);
std::expected<Mappe, std::string> sorvi_mappe_ny(const MoteApp& app, const FolderHooks& hooks, std::string_view navn);
std::expected<Mappe, std::string> sorvi_mappe_navn(const MoteApp& app, const FolderHooks& hooks, std::string_view id,
                                                   std::string_view navn);
std::expected<void, std::string> sorvi_mappe_slett(const MoteApp& app, const FolderHooks& hooks, std::string_view id);

}  // namespace sorvi::mote::mapper

namespace sorvi::mote::mapper {
STRICT_JSON_RECORD(Mappe, SJ_FIELD(id).required(), SJ_FIELD(navn).required(), SJ_FIELD(opprettet).required())
}  // namespace sorvi::mote::mapper
