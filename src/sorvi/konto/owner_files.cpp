/*
 * Collects the history rows of one owner and hands them to HistoryManager, which deletes them
 * together with their recordings.
 */
#include "sorvi/konto/owner_files.h"

#include <vector>

namespace sorvi::konto {

using managers::history::HistoryManager;
using managers::history::Removal;
using managers::history::RowFile;

Removal owner_dictation_files(managers::history::Connection& c, const std::filesystem::path& recordings_dir,
                              const std::optional<std::string>& owner) {
    std::vector<RowFile> rows;
    // IS instead of = because a missing owner is bound as NULL: "eier = NULL" matches no row,
    // while "eier IS NULL" finds those made while signed out.
    auto st = c.prepare("SELECT id, file_name FROM transcription_history WHERE eier IS ?1");
    if (!st) return Removal{{}, 0, st.error()};
    if (auto b = st->bind_all(managers::history::opt(owner)); !b) return Removal{{}, 0, b.error()};
    while (true) {
        auto more = st->step();
        // An error while reading returns before anything has been deleted.
        if (!more) return Removal{{}, 0, more.error()};
        if (!*more) break;
        const auto row = st->row();
        rows.push_back({row.int64_at(0), row.text_at(1).value_or("")});
    }
    return HistoryManager::delete_entry(c, recordings_dir, rows);
}

}  // namespace sorvi::konto
