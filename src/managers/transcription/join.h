#pragma once
// The one way the texts of pieces, chunks and windows are joined: each
// trimmed, empty ones skipped, one space between, none at a seam that
// touches a character of a script written without spaces.
#include <string>
#include <string_view>
#include <vector>

namespace managers::transcription {

// Appends `piece` (trimmed) to `text`; false when the piece is empty.
bool append_joined(std::string& text, std::string_view piece);
std::string join_texts(const std::vector<std::string>& texts);

// Whitespace-separated words (Unicode white space).
std::size_t word_count(std::string_view text);

}  // namespace managers::transcription
