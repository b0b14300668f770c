// The dictionary's built-in standard word list, as far as the text engine
// reads it: the written forms of its entries.
#pragma once

#include <span>
#include <string_view>

namespace sorvi_text::dict {

// Written forms of the standard list ("KI", "ChatGPT", "PowerOffice", ...).
std::span<const std::string_view> standard_written_forms();

}  // namespace sorvi_text::dict
