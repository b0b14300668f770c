// The owner's corrections of an entry's text: by hand from the history page,
// or found by the automatic-correction watcher after a paste.
#include "managers/history/database.h"
#include "managers/history/manager.h"
#include "platform/base/log.h"
#include "sorvi_text/mask.h"
#include "sorvi_text/unicode.h"

namespace managers::history {
namespace log = platform::log;

namespace {

// Used by both correction paths, once as an Error and once for its message inside a status text.
Error not_found(std::int64_t id) { return Error::text("History entry " + std::to_string(id) + " not found"); }

// Trimmed of Unicode white space and masked: the form a correction is stored in.
std::string corrected_form(std::string_view text) {
    // Trimming comes first, then masking. Both callers store this form, and the manual path also
    // compares in it, so stray white space never counts as a change.
    return sorvi_text::mask_national_ids(sorvi_text::trim(text));
}

}  // namespace

// Stores a manual correction, or clears the stored one when the text is absent, blank, or the same
// as the effective text once both are trimmed and masked. The read and the update both match on
// the owner as well as the id.
Result<HistoryEntry> HistoryManager::set_entry_correction(std::int64_t id, std::optional<std::string> text) const {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    const std::int64_t at = now();
    const auto who = owner();

    std::optional<std::string> effective;
    {
        // IS matches a NULL owner with a NULL eier, which = would not, so rows without an owner
        // stay reachable when no owner is set.
        auto st = c->prepare(
            "SELECT COALESCE(post_processed_text, transcription_text) FROM transcription_history WHERE id = ?1 AND "
            "eier IS ?2");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(id, opt(who)); !b) return std::unexpected(b.error());
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        if (*r) effective = st->row().text_at(0);
    }
    if (!effective) return std::unexpected(not_found(id));

    std::optional<std::string> store;
    if (text) {
        std::string result = corrected_form(*text);
        // With an effective text of "Hei du", the input " Hei du " gives the same form, store
        // stays empty, and the update below clears the correction.
        if (!result.empty() && result != corrected_form(*effective)) store = std::move(result);
    }
    // All three columns follow store: text, time and source are set together or all become NULL.
    auto u = c->execute(
        "UPDATE transcription_history SET corrected_text = ?1, corrected_at = ?2, correction_source = ?3 WHERE id = "
        "?4 AND eier IS ?5",
        opt(store), store ? Value(at) : Value(nullptr), store ? Value(std::string(SOURCE_MANUAL)) : Value(nullptr), id,
        opt(who));
    if (!u) return std::unexpected(u.error());

    auto entry = query_entry_by_id(*c, id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(not_found(id));
    log::debug(kLogTarget, "{} the correction for history entry {}", (*entry)->corrected_text ? "Saved" : "Cleared", id);
    // The event goes out before the return, which moves the entry away.
    emit(HistoryUpdatePayload{HistoryUpdatePayload::Updated{**entry}});
    return std::move(**entry);
}

// Reports each outcome as a status text instead of an Error. The suffix is added only when there
// was no correction to apply or when one was stored.
std::string apply_auto_correction(const AutoCorrectionContext& context, std::optional<std::string> corrected_text,
                                  std::string_view suffix) {
    if (!corrected_text) return "no correction: unchanged" + std::string(suffix);
    // Starts as false, so a context without settings ends at the "turned off" answer.
    bool learn = false;
    if (context.settings) {
        auto s = settings::try_get_settings(*context.settings);
        if (!s) return "no correction: " + s.error().message;
        learn = s->sorvi.privacy.learn_from_corrections;
    }
    if (!learn) return "no correction: the setting was turned off";
    if (!context.history) return "no correction: history unavailable";
    const HistoryManager& history = *context.history;

    auto c = history.connect();
    if (!c) return "no correction: " + c.error().message;
    const std::int64_t at = history.now();
    const std::string text = corrected_form(*corrected_text);
    constexpr std::string_view kNotStored = "no correction: a manual one exists, or the entry is gone";
    // Unlike the manual path, a blank text here leaves an existing correction in place.
    if (text.empty()) return std::string(kNotStored);

    // The guard and the write are one statement, so a manual correction
    // stored meanwhile is never overwritten. The effective text is trimmed
    // of Unicode white space as the correction was.
    auto u = c->execute(
        "UPDATE transcription_history SET corrected_text = ?1, corrected_at = ?2, correction_source = ?3 WHERE id = "
        "?4 AND (corrected_text IS NULL OR correction_source = ?3) AND "
        "unicode_trim(COALESCE(post_processed_text, transcription_text)) != ?1",
        text, at, std::string(SOURCE_AUTO), context.entry_id);
    if (!u) return "no correction: " + u.error().message;
    // Zero rows also covers a correction equal to the trimmed effective text: "Hei" against " Hei
    // " stores nothing.
    if (*u == 0) return std::string(kNotStored);

    auto entry = query_entry_by_id(*c, context.entry_id);
    if (!entry) return "no correction: " + entry.error().message;
    if (!*entry) return "no correction: " + not_found(context.entry_id).message;
    history.emit(HistoryUpdatePayload{HistoryUpdatePayload::Updated{**entry}});
    return "stored a correction" + std::string(suffix);
}

}  // namespace managers::history
