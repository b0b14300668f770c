#pragma once
// Dictation statistics for the insight page («Dividaz»): the word count of a
// dictation, adding one dictation to the per-owner day, hour and app-kind
// tables of history.db, and the figures the page asks for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managers/history/dictation_facts.h"
#include "managers/history/sqlite.h"

namespace managers::history {
class HistoryManager;
}

namespace sorvi::stats {

using managers::history::Connection;
using managers::history::DictationFacts;
template <class T>
using Result = managers::history::Result<T>;

// Matches of "[\p{L}\p{N}][\p{L}\p{N}'’.,:/@-]*" in the text trimmed of
// white space; 0 for an empty text.
std::uint32_t count_words(std::string_view text);

// The local calendar day ("%Y-%m-%d") and hour of a Unix second.
struct LocalSlot {
    std::string day;
    int hour = 0;
};
std::optional<LocalSlot> local_slot(std::int64_t unix_second);

// Adds one dictation under `owner` ('' when signed out) to the day and hour
// of its timestamp, and to its app kind when it has one; all or nothing.
Result<void> record_dictation(Connection& c, std::string_view owner, std::int64_t timestamp, std::uint32_t words,
                              const DictationFacts& facts);

struct DayWords {
    std::string day;
    std::uint64_t words = 0;
    bool operator==(const DayWords&) const = default;
};

// The figures of the insight page; JSON keys are camelCase, in this order.
struct VokraStats {
    std::optional<std::uint64_t> words_total;
    std::vector<DayWords> words_by_day;
    std::uint64_t dictations = 0;
    std::optional<std::uint64_t> audio_seconds;
    std::optional<std::uint64_t> longest_dictation_s;
    std::optional<std::uint64_t> fillers_removed;
    std::optional<std::uint64_t> restarts_fixed;
    std::optional<std::uint64_t> dictionary_hits;
    std::optional<std::uint64_t> line_breaks;
    // Kind name and share (0 to 1), in the order of the kinds.
    std::optional<std::vector<std::pair<std::string, double>>> category_share;
    std::optional<std::uint64_t> busiest_hour;
    std::optional<std::uint64_t> longest_streak;
    std::optional<std::uint64_t> current_streak;
    bool operator==(const VokraStats&) const = default;

    // Compact JSON with the 13 keys; a share that is not finite is null.
    std::string to_json() const;
};

// The statistics of the current owner for a window of `days` days ending
// on the local day of `now_unix`.
Result<VokraStats> compute_stats(const managers::history::HistoryManager& history, std::uint32_t days,
                                 std::int64_t now_unix);

}  // namespace sorvi::stats
