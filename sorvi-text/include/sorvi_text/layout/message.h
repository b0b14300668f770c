// Message and e-mail layout: greeting lines, the body and the sign-off block.
#pragma once

#include <string>
#include <string_view>

namespace sorvi_text::layout {

// The e-mail layout when `is_email`, else the short-message layout.
std::string apply_layout(std::string_view text, bool is_email);

// "mvh", "MDH." -> "Mvh."; any other word lower-cased and capitalised.
std::string normalize_signoff_word(std::string_view word);

// First character upper-cased, the rest lower-cased.
std::string title_case(std::string_view word);

}  // namespace sorvi_text::layout
