/*
 * Corrects the stored word statistics when a dictation's word count changes. The entry's time,
 * length, app kind and owner are read first, then the difference is applied to the day, hour and
 * kind tables in turn. An entry that counted no words before is handed to record_dictation
 * instead. No transaction is opened here, so a caller that needs all the updates or none must hold
 * one.
 */
#include "managers/history/statistics.h"

#include <algorithm>
#include <limits>

#include "sorvi/app_context/app_kind.h"
#include "sorvi/stats/stats.h"

namespace managers::history {

// An UPDATE alone, so a kind without a row for this owner changes nothing and still succeeds. MAX
// stops at zero: 10 words with a delta of -15 become 0.
Result<void> add_kind_words(Connection& c, std::string_view kind, std::int64_t delta, std::string_view owner) {
    auto r = c.execute("UPDATE sorvi_stats_kind SET words = MAX(0, words + ?2) WHERE kind = ?1 AND eier = ?3",
                       std::string(kind), delta, std::string(owner));
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> recount_dictation_words(Connection& c, std::int64_t id, std::uint32_t previous_words,
                                     std::uint32_t new_words) {
    std::int64_t timestamp = 0;
    std::optional<std::int64_t> audio_ms;
    std::optional<sorvi::app_context::AppKind> kind;
    std::string owner;
    {
        // The inner scope finalizes this SELECT before the tables are written.
        auto st = c.prepare(
            "SELECT timestamp, audio_ms, app_kind, COALESCE(eier, '') FROM transcription_history WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        // The entry is gone, so there is nothing to move; this counts as success.
        if (!*r) return {};
        const Row row = st->row();
        timestamp = row.int64_at(0);
        // SQLite reads NULL as the integer 0, so the null test is what keeps an unknown length
        // apart from a length of 0.
        if (!row.is_null(1)) audio_ms = row.int64_at(1);
        if (auto name = row.text_at(2)) kind = sorvi::app_context::app_kind_from_name(*name);
        owner = row.text_at(3).value_or("");
    }
    if (previous_words == 0) {
        if (new_words == 0) return {};
        DictationFacts facts;
        // Clamped before narrowing: -5 becomes 0 and 5000000000 becomes 4294967295 rather than
        // wrapping.
        if (audio_ms)
            facts.audio_ms = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(*audio_ms, 0, std::numeric_limits<std::uint32_t>::max()));
        facts.app_kind = kind;
        return sorvi::stats::record_dictation(c, owner, timestamp, new_words, facts);
    }
    if (previous_words == new_words) return {};
    // Widened before subtracting: going from 80 to 50 words gives -30, where 32-bit unsigned
    // arithmetic would give 4294967266.
    const std::int64_t delta = std::int64_t{new_words} - std::int64_t{previous_words};
    // Words of an entry without a length are left out of timed_words.
    const std::int64_t timed = audio_ms ? delta : 0;
    auto slot = sorvi::stats::local_slot(timestamp);
    if (!slot) return std::unexpected(Error::text("Timestamp " + std::to_string(timestamp) + " has no local date"));
    auto day = c.execute(
        "UPDATE sorvi_stats_day SET words = MAX(0, words + ?2), timed_words = MAX(0, timed_words + ?3) WHERE day = "
        "?1 AND eier = ?4",
        slot->day, delta, timed, owner);
    if (!day) return std::unexpected(day.error());
    auto hour = c.execute("UPDATE sorvi_stats_hour SET words = MAX(0, words + ?2) WHERE hour = ?1 AND eier = ?3",
                          std::int64_t{slot->hour}, delta, owner);
    if (!hour) return std::unexpected(hour.error());
    if (kind) return add_kind_words(c, sorvi::app_context::name(*kind), delta, owner);
    return {};
}

}  // namespace managers::history
