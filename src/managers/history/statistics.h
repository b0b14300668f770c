#pragma once
// The history side of the statistics: moving a retried dictation's words
// from its old count to its new one.
#include <cstdint>
#include <string_view>

#include "managers/history/sqlite.h"

namespace managers::history {

// Moves the entry's contribution to the day, hour and kind tables from
// `previous_words` to `new_words`; never below zero, never a new row (a
// dictation that was never counted is recorded now instead).
Result<void> recount_dictation_words(Connection& c, std::int64_t id, std::uint32_t previous_words,
                                     std::uint32_t new_words);

Result<void> add_kind_words(Connection& c, std::string_view kind, std::int64_t delta, std::string_view owner);

}  // namespace managers::history
