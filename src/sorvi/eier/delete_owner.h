#pragma once
// The removal of one owner's local data after the account was deleted on
// the back end: dictations with their audio, error marks and statistics;
// meetings (not one being recorded); the word lists; the notes. Every step
// is keyed by the owner id and tried on its own; nothing of another owner,
// nor data made without an account, is touched.
//
// The meeting, word-list and notes stores are read here by their file
// rules (folder "moter" with the owner marker "eier" and "meta.json";
// "ordlister/<stem>.json"; "notater/<owner folder>").
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/history/manager.h"
#include "platform/shell/events_fwd.h"

namespace sorvi::eier {

struct OwnerStores {
    std::shared_ptr<managers::history::HistoryManager> history;  // none: the history is left alone
    platform::shell::EventEmitter* events = nullptr;
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    // Drops the latest take's audio kept in memory (the history's cached
    // take when unset).
    std::function<void()> clear_cached_take_audio;
    // The word-list files' lock and the notes lock of their stores.
    std::mutex* word_list_lock = nullptr;
    std::mutex* notes_lock = nullptr;  // sorvi::notat::NOTES_LOCK when unset
};

// SHA-256 of the bytes in lower-case hex.
std::string sha256_hex(std::string_view bytes);
// The word-list file stem of an owner: the id itself when it is 1 to 64
// ASCII letters, digits or '-', else its SHA-256 in lower-case hex.
std::string owner_file_stem(std::string_view owner);
// The owner's notes folder ("uten-konto" without an owner).
std::filesystem::path notes_dir(const std::filesystem::path& data_dir, const std::optional<std::string>& owner);

struct OwnedMeeting {
    std::string id;
    std::string steg;  // the status's `steg` ("tar_opp" while recording)
};
// The meetings whose owner marker names exactly `owner`.
std::vector<OwnedMeeting> meetings_of_owner(const std::filesystem::path& data_dir, const std::string& owner);
// "moter/<id>" when the id is 10 to 40 ASCII letters, digits or '-'.
std::optional<std::filesystem::path> meeting_dir(const std::filesystem::path& data_dir, std::string_view id);

void delete_owner_data(const OwnerStores& stores, const std::string& owner);

}  // namespace sorvi::eier
