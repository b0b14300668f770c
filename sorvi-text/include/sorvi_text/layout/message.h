// Message and e-mail layout: greeting lines, the body and the sign-off block.
#pragma once

#include <string>
#include <string_view>

#include "sorvi_text/layout.h"

namespace sorvi_text::layout {

// The e-mail layout when `is_email`, else the short-message layout.
std::string apply_layout(std::string_view text, bool is_email);

// "mvh", "MDH." -> "Mvh."; any other word lower-cased and capitalised.
std::string normalize_signoff_word(std::string_view word);

// Sentences of a long dictation rebuilt, with a blank line at a piece seam
// (U+E000) or a topic shift once the paragraph is long enough. No U+E000
// is left in the result.
std::string paragraph_long_text(std::string_view text);

// A short letter's shape: greeting line, body, closing wish and sign-off
// block as paragraphs of their own.
std::string finish_greeting(std::string_view text);

// The final-full-stop questions under the main pass's names.
inline bool wants_final_period(std::string_view text) { return wants_stop(text); }
inline void push_full_stop(std::string& text) { text += '.'; }

// First character upper-cased, the rest lower-cased.
std::string title_case(std::string_view word);

}  // namespace sorvi_text::layout
