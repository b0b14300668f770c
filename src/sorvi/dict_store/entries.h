#pragma once
// The personal word list: its entry record, the per-owner file that holds
// it (reader with the legacy forms, writer), the loader the application
// uses, the built-in standard list and the two comparisons the other word
// list parts share. No entry's id, spoken or written form is ever logged.
//
// Files: "dictionary.json" in the data folder without an owner, else
// "ordlister/<stem>.json", where <stem> is owner_file_stem(owner). They are
// written whole through the private-file writer (0600, ".tmp", rename).
// Every read-modify-write of such a file holds word_list_lock(); the
// operations here take no lock themselves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "platform/base/private_file.h"
#include "sorvi_text/dict.h"

namespace sorvi::dict_store {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::dict_store";

enum class SorviDictKind { ord, erstatt, tekstbit };
enum class SorviDictSource { manuell, rettet, import };

// Lower-case names are written; the capitalised ones are read as well.
inline const strict_json::EnumSpec<SorviDictKind>& json_enum(SorviDictKind) {
    static const strict_json::EnumSpec<SorviDictKind> spec{
        {"ord", "erstatt", "tekstbit"},
        {{"Ord", SorviDictKind::ord}, {"Erstatt", SorviDictKind::erstatt}, {"Tekstbit", SorviDictKind::tekstbit}}};
    return spec;
}
inline const strict_json::EnumSpec<SorviDictSource>& json_enum(SorviDictSource) {
    static const strict_json::EnumSpec<SorviDictSource> spec{
        {"manuell", "rettet", "import"},
        {{"Manuell", SorviDictSource::manuell}, {"Rettet", SorviDictSource::rettet}, {"Import", SorviDictSource::import}}};
    return spec;
}

// One Ordliste entry as the frontend sees it. Never logged.
struct SorviDictEntry {
    std::string id;
    SorviDictKind kind = SorviDictKind::ord;
    std::vector<std::string> spoken;
    std::string written;
    bool enabled = true;
    SorviDictSource source = SorviDictSource::manuell;
    std::int64_t added = 0;  // Unix seconds
    bool operator==(const SorviDictEntry&) const = default;
};
STRICT_JSON_RECORD(SorviDictEntry, SJ_FIELD(id), SJ_FIELD(kind), SJ_FIELD(spoken), SJ_FIELD(written),
                   SJ_FIELD(enabled), SJ_FIELD(source), SJ_FIELD(added))

using Entries = std::vector<SorviDictEntry>;

// The text engine's form of an entry and back (scope "Personlig").
sorvi_text::dict::DictEntry to_engine(const SorviDictEntry& e);
SorviDictEntry from_engine(const sorvi_text::dict::DictEntry& e);

// The owner key itself when it is 1 to 64 of A-Z, a-z, 0-9 and "-", else
// the SHA-256 of its bytes in lower-case hex.
std::string owner_file_stem(std::string_view owner);
// "dictionary.json" without an owner, else "ordlister/<stem>.json".
fs::path dictionary_path(const fs::path& data_dir, const std::optional<std::string>& owner);
// A file beside the list: its ".json" replaced by `extension` ("bedrift.json",
// "synk.json").
fs::path sibling_path(const fs::path& list_path, std::string_view extension);

// One file in the current form, the legacy string and "write" elements, or
// a bare array. Errors begin with the path and ": ".
// A damaged file (cut, garbled, bytes that are no UTF-8, entries that do
// not read) gives every entry that still reads: it is kept aside as it was
// (platform::damaged::repair, reported), the entries read are written in
// its place, and the list's sync state beside it is dropped, so that the
// next sync takes back from the account what was lost instead of deleting
// it there; `repaired` tells it. An error only when it could not be kept.
// A file that is not one of the program's own lists (a user's file given on
// the command line: `own_store` false) is never repaired: one that does not
// read whole is an error naming it.
std::expected<Entries, std::string> load_entries(const fs::path& path, bool* repaired = nullptr,
                                                 bool own_store = true);
// The current form: {"entries": [...], "version": 1}, members in byte order,
// two-space layout, no final line break; written as a private file. A
// failure's text begins with the path; its code is the system's errno.
std::string entries_file_text(const Entries& entries);
std::expected<void, platform::FileError> write_entries(const fs::path& path, const Entries& entries);

// The owner's list without the unchanged standard entries older files hold;
// empty on any error.
Entries load_personal(const fs::path& data_dir, const std::optional<std::string>& owner);

// The built-in standard list in this form (empty when it fails to parse).
const Entries& standard_entries();
// The user's entries followed by the standard entries whose trimmed,
// lower-cased written form no user entry has.
Entries with_standard_entries(const Entries& user);
// The text engine's dictionary of the standard list alone, built once.
const sorvi_text::dict::Dictionary& standard_dictionary();

// Same kind, enabled flag, trimmed written form and spoken list.
bool same_entry(const SorviDictEntry& a, const SorviDictEntry& b);
// The duplicate test: snippets by their first spoken form, the others by
// their written form (trimmed, lower-cased); never a snippet and another.
bool same_key(const SorviDictEntry& a, const SorviDictEntry& b);
// Trimmed and fully lower-cased.
std::string word_key(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);
// The text cut at runs of white space and joined with single spaces.
std::string clean_spaces(std::string_view text);

// The page's entry list: compact, members in declaration order.
std::string entry_list_json(const Entries& entries);
strict_json::Ordered entry_list_value(const Entries& entries);

// Guards every read-modify-write of a personal list file.
std::mutex& word_list_lock();

}  // namespace sorvi::dict_store
