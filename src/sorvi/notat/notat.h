#pragma once
// The note store of the Notes window: one small JSON file per note, all
// notes of one owner in a folder of their own under the data folder:
//
//   <data>/notater/<owner folder>/n/<id>.json   one note
//   <data>/notater/<owner folder>/synk.json     the sync switch (synk.h)
//   <data>/notater/<owner folder>/graver.json   the tombstones (synk.h)
//
// A note file is one compact object {"id","tekst","opprettet","endret"}
// (times in Unix milliseconds), written privately (0600, whole, renamed
// into place), so readers never see a torn file and take no lock. Writers
// of note and tombstone files hold NOTES_LOCK from their first read to
// their last write.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/private_file.h"

namespace sorvi::konto {
class Konto;
}

namespace sorvi::notat {

struct Notat {
    std::string id;
    std::string tekst;
    std::int64_t opprettet = 0;
    std::int64_t endret = 0;
    bool operator==(const Notat&) const = default;
};

struct NotatKort {
    std::string id;
    std::string tittel;
    std::string utdrag;
    std::int64_t opprettet = 0;
    std::int64_t endret = 0;
    bool operator==(const NotatKort&) const = default;

    static NotatKort from_notat(const Notat& n);
};

// The one lock over every notes folder's note and tombstone files.
extern std::mutex NOTES_LOCK;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_note_id(std::string_view id);

// data/notater/<owner folder>: "uten-konto" without an owner; the owner id
// itself when it is 1 to 64 ASCII letters, digits or '-' (and not
// "uten-konto"); otherwise the SHA-256 of the id in lower-case hex.
std::filesystem::path notes_dir(const std::filesystem::path& data_dir, const std::optional<std::string>& owner);
std::optional<std::filesystem::path> note_path(const std::filesystem::path& dir, std::string_view id);

std::optional<Notat> read_note(const std::filesystem::path& dir, std::string_view id);
std::expected<void, std::string> write_note(const std::filesystem::path& dir, const Notat& note);
std::expected<void, std::string> delete_note(const std::filesystem::path& dir, std::string_view id);
// Newest made first; equal times by id.
std::vector<Notat> list_notes(const std::filesystem::path& dir);

// The note file's text (also the JSON of a note for the page).
std::string note_json(const Notat& n);
// A note file's content; none when it is not a valid note.
std::optional<Notat> parse_note(std::string_view text);
// JSON string with the escapes of the note files.
std::string json_string(std::string_view text);

// Unix milliseconds of a wall time (0 before 1970).
std::int64_t to_ms(platform::Clock::system_time t);
// Now, on the process clock.
std::int64_t now_ms();
// 18 lower-case hex digits from the system's entropy.
std::string new_note_id();

// Makes `dir` (and the missing folders above it) with mode 0700 and gives an
// existing folder that is not a symbolic link mode 0700 (warned on failure).
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);
// A private file written through the store's file layer.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);

// The file layer every note-store write goes through (the real one unless a
// test installs a failing one).
void set_file_layer(std::shared_ptr<platform::FileLayer> layer);
platform::FileLayer* file_layer();

// What the notes need of the application: its data folder and its account.
struct NotesApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    std::shared_ptr<konto::Konto> konto;
};
// The current owner's notes folder; fails only when the data folder does
// not resolve.
std::expected<std::filesystem::path, std::string> app_notes_dir(const NotesApp& app);

}  // namespace sorvi::notat
