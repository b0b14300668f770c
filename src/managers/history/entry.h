#pragma once
// One history row as it travels through the system, and the change event
// "history-update-payload" that tells the pages a row changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_fwd.h"
#include "managers/history/sqlite.h"
#include "platform/shell/events_fwd.h"

namespace managers::history {

inline constexpr std::string_view SOURCE_MANUAL = "manuell";
inline constexpr std::string_view SOURCE_AUTO = "auto";
// A row's paste_result: the text was not pasted and is kept on the
// clipboard, or it was not pasted and could not be copied; or it was typed
// because the clipboard could not be set, or the user's could not be kept;
// or it was typed key by key up to a character that could not be typed
// (the rest is the row's not_typed).
inline constexpr std::string_view kNotPastedOnClipboard = "on_clipboard";
inline constexpr std::string_view kNotPastedNotCopied = "not_copied";
inline constexpr std::string_view kTypedInstead = "typed_instead";
inline constexpr std::string_view kTypedPartly = "typed_partly";

struct HistoryEntry {
    std::int64_t id = 0;
    std::string file_name;
    std::int64_t timestamp = 0;
    bool saved = false;
    std::string title;
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    bool post_process_requested = false;
    std::optional<std::string> source_name;
    std::optional<std::string> corrected_text;
    std::optional<std::int64_t> corrected_at;
    std::optional<std::string> correction_source;
    std::optional<std::int64_t> ble_feil_at;

    bool operator==(const HistoryEntry&) const = default;

    // Maps a result row, looking each of the 14 columns up by name; the first
    // missing column or wrong value type is the error. Texts that are not
    // well-formed UTF-8 read with U+FFFD in place of the bad bytes.
    static Result<HistoryEntry> from_row(const Row& row);
    // The post-processed text when there is one, else the transcription.
    const std::string& effective_text() const { return post_processed_text ? *post_processed_text : transcription_text; }
};

// The 14 columns in the entry's order, for SELECT lists.
inline constexpr std::string_view kEntryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, source_name, corrected_text, corrected_at, correction_source, ble_feil_at";

STRICT_JSON_RECORD(HistoryEntry, SJ_FIELD(id).required(), SJ_FIELD(file_name).required(),
                   SJ_FIELD(timestamp).required(), SJ_FIELD(saved).required(), SJ_FIELD(title).required(),
                   SJ_FIELD(transcription_text).required(), SJ_FIELD(post_processed_text),
                   SJ_FIELD(post_process_prompt), SJ_FIELD(post_process_requested).required(),
                   SJ_FIELD(source_name), SJ_FIELD(corrected_text), SJ_FIELD(corrected_at),
                   SJ_FIELD(correction_source), SJ_FIELD(ble_feil_at))

// The change event: {"action":"added","entry":{...}}, {"action":"deleted","id":5}, ...
struct HistoryUpdatePayload {
    struct Added {
        HistoryEntry entry;
        bool operator==(const Added&) const = default;
    };
    struct Updated {
        HistoryEntry entry;
        bool operator==(const Updated&) const = default;
    };
    struct Deleted {
        std::int64_t id = 0;
        bool operator==(const Deleted&) const = default;
    };
    struct Toggled {
        std::int64_t id = 0;
        bool operator==(const Toggled&) const = default;
    };
    std::variant<Added, Updated, Deleted, Toggled> change;
    bool operator==(const HistoryUpdatePayload&) const = default;

    // Compact JSON, "action" first.
    std::string to_json() const;
    static std::expected<HistoryUpdatePayload, std::string> from_json(std::string_view text);
};

inline constexpr std::string_view kHistoryUpdateEvent = "history-update-payload";
inline constexpr platform::shell::Event<HistoryUpdatePayload> kHistoryUpdate{kHistoryUpdateEvent};

// The JSON forms above, for the event channel.
void to_json(nlohmann::json& j, const HistoryUpdatePayload& p);
void from_json(const nlohmann::json& j, HistoryUpdatePayload& p);

// Steps a bound statement that selects entries and maps its first row; none
// when it gives no row.
Result<std::optional<HistoryEntry>> first_entry(Statement& st);

// Sends the change event to every web view, then to the in-app listeners;
// the error is the reason it could not be sent. Callers log it.
std::expected<void, std::string> emit_history_update(platform::shell::EventEmitter* events,
                                                     const HistoryUpdatePayload& payload);

// Selects the entry with the id; none when no row has it.
Result<std::optional<HistoryEntry>> query_entry_by_id(Connection& c, std::int64_t id);

}  // namespace managers::history
