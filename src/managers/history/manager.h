#pragma once
// The history manager: the one shared object behind history.db and the
// recordings folder. Its operations share one long-lived connection, each
// holding it while it works (the same thread may hold it again); the
// background clearing and compaction open their own.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/history/app.h"
#include "managers/history/dictation_facts.h"
#include "managers/history/entry.h"
#include "managers/history/sqlite.h"
#include "recordings/in_use.h"

namespace managers::history {

// One row to delete with its recording.
struct RowFile {
    std::int64_t id = 0;
    std::string file_name;
};

// What a removal of rows did: the ids deleted (in order), the recordings
// removed, and the error that stopped it before the end of the list.
struct Removal {
    std::vector<std::int64_t> removed_ids;
    std::size_t files_removed = 0;
    std::optional<Error> error;
};

// The display title of an entry made at `timestamp`: "%B %e, %Y - %l:%M%p"
// in local time, English names; "Recording <timestamp>" outside the dates
// the clock can show.
std::string entry_title(std::int64_t timestamp);

class HistoryManager : public std::enable_shared_from_this<HistoryManager> {
public:
    // Builds the manager and brings history.db to the current layout (the
    // file made with mode 0600 when missing). Starts the one-time free-page
    // clearing in the background when it has not run yet.
    static Result<std::shared_ptr<HistoryManager>> create(HistoryApp app, std::filesystem::path db_path,
                                                          std::filesystem::path recordings_dir);

    static Result<Connection> get_connection(const std::filesystem::path& db_path);
    // The shared connection (opened on the first call), held by this thread
    // until the handle goes.
    Result<Connection> connect() const;

    const std::filesystem::path& db_path() const { return db_path_; }
    const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
    const HistoryApp& app() const { return app_; }

    // The signed-in owner's user id; none when signed out.
    std::optional<std::string> owner() const;
    // Now, in Unix seconds (UTC), from the application's clock.
    std::int64_t now() const;
    // Sends a change event; a failure is logged, never returned.
    void emit(const HistoryUpdatePayload& payload) const;

    // ---- storing and removing ------------------------------------------

    // Inserts the entry (texts masked for the row) and sends Added with the
    // entry as given, its id and title set.
    Result<HistoryEntry> save_transcription(HistoryEntry entry) const;

    // Stores a finished dictation with its measurements and statistics,
    // then runs the retention sweep. `take` (the take's in-use hold) is
    // released once the row is stored. A failed sweep is logged; the stored
    // entry is still returned.
    Result<HistoryEntry> record_dictation(std::string file_name, std::string transcription_text,
                                          bool post_process_requested,
                                          std::optional<std::string> post_processed_text,
                                          std::optional<std::string> post_process_prompt,
                                          const DictationFacts& facts, recordings::InUse take = {}) const;

    // Notes on a dictation's row that its text was not pasted, and whether
    // it is kept on the clipboard; sends Updated.
    Result<void> note_not_pasted(std::int64_t id, bool on_clipboard) const;
    Result<void> note_paste_result(std::int64_t id, std::string_view result) const;
    // Typed key by key up to a character that could not be typed: the text
    // from it on did not land (kTypedPartly).
    Result<void> note_typed_partly(std::int64_t id, const std::string& not_typed) const;

    // Deletes each row, then its recording when it exists. Sends no event.
    static Removal delete_entry(Connection& c, const std::filesystem::path& recordings_dir,
                                std::span<const RowFile> rows);

    static void forget_cached_audio(std::int64_t id);

    // The current owner's newest dictation with text.
    Result<std::optional<HistoryEntry>> latest_dictation() const;
    // Any owner's entry by id.
    Result<std::optional<HistoryEntry>> get_entry_by_id(std::int64_t id) const;

    // ---- retention --------------------------------------------------------

    // One sweep over the recordings and the rows.
    Result<void> cleanup_old_entries() const;

    // ---- corrections ------------------------------------------------------

    // Sets the current owner's manual correction, or clears it for no text,
    // an empty text or the effective text again.
    Result<HistoryEntry> set_entry_correction(std::int64_t id, std::optional<std::string> text) const;

    // ---- background jobs -------------------------------------------------

    // Stores the texts of a finished background job and recounts the words
    // of a dictation.
    Result<HistoryEntry> update_transcription(std::int64_t id, std::string transcription_text,
                                              std::optional<std::string> post_processed_text,
                                              std::optional<std::string> post_process_prompt) const;

    // Waits until the free-page clearing started by create() has ended.
    void wait_for_background() const;

private:
    Result<void> note_paste(std::int64_t id, std::string_view result, const std::optional<std::string>& not_typed) const;
    // save_transcription without its Added.
    Result<HistoryEntry> insert_transcription(HistoryEntry entry) const;
    HistoryManager(HistoryApp app, std::filesystem::path db_path, std::filesystem::path recordings_dir);

    struct Background {
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
    };

    struct Shared {
        std::recursive_mutex mu;
        std::shared_ptr<sqlite3> db;
    };

    HistoryApp app_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::filesystem::path db_path_;
    std::filesystem::path recordings_dir_;
    std::shared_ptr<Background> background_ = std::make_shared<Background>();
};

// The automatic-correction watcher's context: the application's settings,
// the history manager when the application state holds one, and the id of
// the entry whose text was pasted.
struct AutoCorrectionContext {
    settings::SettingsHost* settings = nullptr;
    std::shared_ptr<const HistoryManager> history;
    std::int64_t entry_id = 0;
};

// Stores an automatic correction when the rules allow it; returns the
// outcome line for the watcher's log.
std::string apply_auto_correction(const AutoCorrectionContext& context, std::optional<std::string> corrected_text,
                                  std::string_view suffix);

}  // namespace managers::history
