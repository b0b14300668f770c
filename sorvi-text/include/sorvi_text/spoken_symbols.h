// The second pass over a text cleaned elsewhere (chiefly by the cloud
// service): spoken symbols, the user's dictionary, the built-in vocabulary,
// greeting layout, typography by application and voice commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvi_text/pipeline.h"

namespace sorvi_text::commands {

// `heard` is the text as the service heard it before its own clean-up.
std::string apply_spoken_symbols(const pipeline::Pipeline& state, std::string_view text,
                                 std::optional<std::string_view> heard, const pipeline::CleanOptions& options);

// "start på nytt", "stryk alt", "slett alt" as the whole text.
bool is_restart_command(std::string_view text);
// Words that open a sentence after a greeting and are no names.
bool is_common_opening_word(std::string_view word);
// A single-word key of the built-in vocabulary whose rule is Always.
bool is_plain_vocabulary_word(std::string_view word);

// Outside text made safe for the engine: its private marker characters
// (U+0001, U+0003, U+E000, U+E100 to U+E7FF) removed, and each byte that is
// not valid UTF-8 replaced by U+FFFD.
std::string sanitize_input(std::string_view text);

}  // namespace sorvi_text::commands

namespace sorvi_text::innebygd {
// The proper-noun set holds exactly `word` (callers pass it lower-cased).
bool is_proper_noun(std::string_view word);
}  // namespace sorvi_text::innebygd

namespace sorvi_text::restart {
// The self-correction rules on every line.
std::string apply_restart_stage(std::string_view text);
}  // namespace sorvi_text::restart
