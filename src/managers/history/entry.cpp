/*
 * Maps history rows to HistoryEntry values and carries the change event to and from JSON. A select
 * of entries ends in first_entry, which steps once and hands the row to from_row; errors travel
 * back as values in a Result. The event's JSON has one writer and one reader, the string forms
 * to_json and from_json, and the nlohmann hooks wrap them so that the event channel gets the same
 * fields and checks. emit_history_update turns an exception of the emitter into an error value.
 */
#include "managers/history/entry.h"

#include <stdexcept>

#include "json/strict.h"
#include "platform/shell/events.h"
#include "utils/text.h"

namespace managers::history {

Result<HistoryEntry> HistoryEntry::from_row(const Row& row) {
    HistoryEntry e;
    // Each read either fills its field or ends the mapping with its error.
#define HISTORY_READ(field, getter)                                 \
    do {                                                            \
        auto v = row.getter(#field);                                \
        if (!v) return std::unexpected(std::move(v.error()));       \
        e.field = std::move(*v);                                    \
    } while (0)
    // The macro uses the field's name as the column name too, so renaming a field also changes the
    // column that is looked up.
    HISTORY_READ(id, int64);
    HISTORY_READ(file_name, text);
    HISTORY_READ(timestamp, int64);
    HISTORY_READ(saved, boolean);
    HISTORY_READ(title, text);
    HISTORY_READ(transcription_text, text);
    HISTORY_READ(post_processed_text, opt_text);
    HISTORY_READ(post_process_prompt, opt_text);
    HISTORY_READ(post_process_requested, boolean);
    HISTORY_READ(source_name, opt_text);
    HISTORY_READ(corrected_text, opt_text);
    HISTORY_READ(corrected_at, opt_int64);
    HISTORY_READ(correction_source, opt_text);
    HISTORY_READ(ble_feil_at, opt_int64);
#undef HISTORY_READ
    // A damaged row still shows: ill-formed UTF-8 reads as U+FFFD (the
    // stored bytes stay as they are).
    for (std::string* t : {&e.file_name, &e.title, &e.transcription_text}) {
        if (!utils::is_valid_utf8(*t)) *t = utils::to_valid_utf8(*t);
    }
    // The optional texts get the same repair, but only when present: an absent one stays absent
    // instead of becoming an empty text.
    for (auto* t : {&e.post_processed_text, &e.post_process_prompt, &e.source_name, &e.corrected_text,
                    &e.correction_source}) {
        if (*t && !utils::is_valid_utf8(**t)) *t = utils::to_valid_utf8(**t);
    }
    return e;
}

std::string HistoryUpdatePayload::to_json() const {
    strict_json::Ordered o = strict_json::Ordered::object();
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Added>) {
                o["action"] = "added";
                o["entry"] = strict_json::write(c.entry);
            } else if constexpr (std::is_same_v<C, Updated>) {
                o["action"] = "updated";
                o["entry"] = strict_json::write(c.entry);
            } else if constexpr (std::is_same_v<C, Deleted>) {
                o["action"] = "deleted";
                o["id"] = c.id;
            } else {
                // Takes every alternative not named above. A new one that has an id would be
                // written as "toggled" unless it gets its own branch.
                o["action"] = "toggled";
                o["id"] = c.id;
            }
        },
        change);
    return strict_json::dump(o);
}

// Reads the tag first, then just the field that tag needs. {"action":"deleted","id":5} becomes
// Deleted{5}, while {"action":"added"} ends with "missing field `entry`".
std::expected<HistoryUpdatePayload, std::string> HistoryUpdatePayload::from_json(std::string_view text) {
    auto v = strict_json::parse(text);
    if (!v) return std::unexpected(v.error().to_string());
    if (!v->is_object()) return std::unexpected("invalid type: expected internally tagged enum HistoryUpdatePayload");
    auto action = v->find("action");
    if (action == v->end()) return std::unexpected("missing field `action`");
    if (!action->is_string()) return std::unexpected("invalid type: `action`, expected a string");
    // A reference into the parsed value, which lives until the function returns; the string check
    // above must come before it.
    const std::string& tag = action->get_ref<const std::string&>();
    // Hands out a pointer into the parsed value instead of a copy, so it must not be used once
    // that value is gone.
    auto need = [&](std::string_view key) -> std::expected<const strict_json::Value*, std::string> {
        auto it = v->find(key);
        if (it == v->end()) return std::unexpected("missing field `" + std::string(key) + "`");
        return &*it;
    };
    auto read_entry = [&]() -> std::expected<HistoryEntry, std::string> {
        auto e = need("entry");
        if (!e) return std::unexpected(e.error());
        auto r = strict_json::read<HistoryEntry>(**e);
        if (!r) return std::unexpected(r.error().to_string());
        return *r;
    };
    auto read_id = [&]() -> std::expected<std::int64_t, std::string> {
        auto e = need("id");
        if (!e) return std::unexpected(e.error());
        auto r = strict_json::read<std::int64_t>(**e);
        if (!r) return std::unexpected(r.error().to_string());
        return *r;
    };
    if (tag == "added" || tag == "updated") {
        auto e = read_entry();
        if (!e) return std::unexpected(e.error());
        if (tag == "added") return HistoryUpdatePayload{Added{std::move(*e)}};
        return HistoryUpdatePayload{Updated{std::move(*e)}};
    }
    if (tag == "deleted" || tag == "toggled") {
        auto id = read_id();
        if (!id) return std::unexpected(id.error());
        if (tag == "deleted") return HistoryUpdatePayload{Deleted{*id}};
        return HistoryUpdatePayload{Toggled{*id}};
    }
    return std::unexpected("unknown variant `" + tag + "`, expected one of `added`, `updated`, `deleted`, `toggled`");
}

// Parses the string form again instead of building the object a second way. A plain nlohmann::json
// object keeps its keys sorted, so an entry's fields come out in name order here.
void to_json(nlohmann::json& j, const HistoryUpdatePayload& p) { j = nlohmann::json::parse(p.to_json()); }

// This hook has no error return, so a failed read is thrown. The payload is assigned only after
// the read succeeded and keeps its old value otherwise.
void from_json(const nlohmann::json& j, HistoryUpdatePayload& p) {
    auto r = HistoryUpdatePayload::from_json(j.dump());
    if (!r) throw std::invalid_argument(r.error());
    p = std::move(*r);
}

std::expected<void, std::string> emit_history_update(platform::shell::EventEmitter* events,
                                                     const HistoryUpdatePayload& payload) {
    // No emitter counts as success, so a caller without an event channel sees no error.
    if (!events) return {};
    try {
        events->emit(kHistoryUpdate, payload);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

// Works on a connection the caller already holds, so note_paste and update_transcription can read
// back the row they have just written before another thread gets the shared connection.
Result<std::optional<HistoryEntry>> query_entry_by_id(Connection& c, std::int64_t id) {
    auto st = c.prepare("SELECT " + std::string(kEntryColumns) + " FROM transcription_history WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
    return first_entry(*st);
}

// Keeps three outcomes apart: an error from the step or the mapping, an empty optional for no row,
// and the entry. Further rows are not read.
Result<std::optional<HistoryEntry>> first_entry(Statement& st) {
    auto r = st.step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<HistoryEntry>{};
    auto e = HistoryEntry::from_row(st.row());
    if (!e) return std::unexpected(e.error());
    return std::optional<HistoryEntry>{std::move(*e)};
}

}  // namespace managers::history
