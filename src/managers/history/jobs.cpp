// Where history meets the background transcription jobs: a finished job's
// texts replace the entry's.
#include "managers/history/manager.h"
#include "managers/history/statistics.h"
#include "platform/base/log.h"
#include "sorvi/stats/stats.h"
#include "sorvi_text/mask.h"

namespace managers::history {
namespace log = platform::log;

// Holds the connection from the first select to the end, so no other thread's operation on the
// shared connection comes between the old word count, the new texts and the recount.
Result<HistoryEntry> HistoryManager::update_transcription(std::int64_t id, std::string transcription_text,
                                                          std::optional<std::string> post_processed_text,
                                                          std::optional<std::string> post_process_prompt) const {
    auto c = connect();
    if (!c) return std::unexpected(c.error());

    // Counted before the UPDATE overwrites the texts. Stays empty when the row has a source_name,
    // and then no recount is made.
    std::optional<std::uint32_t> previous_words;
    {
        auto st = c->prepare(
            "SELECT COALESCE(post_processed_text, transcription_text), source_name FROM transcription_history WHERE "
            "id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        if (*r) {
            const Row row = st->row();
            auto effective = row.text_at(0);
            if (effective && row.is_null(1)) previous_words = sorvi::stats::count_words(*effective);
        }
    }

    std::optional<std::string> masked_post;
    if (post_processed_text) masked_post = sorvi_text::mask_national_ids(*post_processed_text);
    // Without a post-processed text the column becomes NULL, and the transcription is the
    // effective text again. An entry with 12 polished words that gets a bare transcription of 15
    // is recounted from 12 to 15.
    auto u = c->execute(
        "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, post_process_prompt = ?3 "
        "WHERE id = ?4",
        sorvi_text::mask_national_ids(transcription_text), opt(masked_post), opt(post_process_prompt), id);
    if (!u) return std::unexpected(u.error());
    if (*u == 0) return std::unexpected(Error::text("History entry " + std::to_string(id) + " not found"));

    // Read back instead of built from the arguments, so the returned entry, the event and the new
    // word count show the masked texts as stored.
    auto entry = query_entry_by_id(*c, id);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::unexpected(Error::text("History entry " + std::to_string(id) + " not found"));
    log::debug(kLogTarget, "Updated transcription for history entry {}", id);

    if (previous_words) {
        const std::uint32_t now_words = sorvi::stats::count_words((*entry)->effective_text());
        // A failed recount is only logged: the texts are already stored, and the page must still
        // hear of them.
        if (auto r = recount_dictation_words(*c, id, *previous_words, now_words); !r)
            log::warn(kLogTarget, "Could not recount the retried dictation for Dividaz: {}", r.error().message);
    }
    emit(HistoryUpdatePayload{HistoryUpdatePayload::Updated{**entry}});
    return std::move(**entry);
}

}  // namespace managers::history
