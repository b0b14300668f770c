// Services of text repair and of the layout stages that the clean pass
// calls. Some are not built yet: those pass their text through unchanged,
// as marked, so the pass keeps its stage order until they arrive.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pipeline.h"

namespace sorvi_text::numbers::render {
// Spoken numbers as digits. Not built yet: passes the text through.
std::string render_numbers(std::string_view text, const NumberStyle& style);
// Small numbers as words where the style asks. Not built yet: passes through.
std::string render_structures(std::string_view text);
}  // namespace sorvi_text::numbers::render

namespace sorvi_text::moderat {
// The words the moderate-forms stage leaves alone: the user's written words.
std::unordered_set<std::string> protected_words(const pipeline::Pipeline& state, std::string_view text);
// Moderate written forms. Not built yet: passes the text through.
std::string apply(std::string_view text, const std::unordered_set<std::string>& protected_words);
}  // namespace sorvi_text::moderat

namespace sorvi_text::grammar {
// Question sentences end in "?". Not built yet: passes the text through.
std::string mark_questions(std::string_view text);
}  // namespace sorvi_text::grammar

namespace sorvi_text::typo {
// Runs of spaces and tabs become one space; spaces before , . ! ? : ; go.
std::string tidy_spacing(std::string_view text);
}  // namespace sorvi_text::typo

namespace sorvi_text::layout {
// E-mail greeting, body and sign-off lines. Not built yet: passes through.
std::string apply_layout(std::string_view text, bool is_email);
// Spoken lists as bullets or numbered items. Not built yet: passes through.
std::string apply_lists(std::string_view text);
// A lower-case name after a final sign-off word goes to a line of its own
// with a capital ("..., hilsen kari" -> "..., hilsen\nKari").
std::string apply_message_layout(std::string_view text);
// Style 0: "!" becomes "."; style 2 in chat with `chat_lowercase`: the first
// character in lower case; otherwise unchanged.
std::string apply_style(std::string_view text, const pipeline::CleanOptions& options);
}  // namespace sorvi_text::layout
