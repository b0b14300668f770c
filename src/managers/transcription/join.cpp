/*
 * Joins recognised texts by growing one string piece by piece, deciding at each seam from the two
 * characters that meet there.
 */
#include "managers/transcription/join.h"

#include "audio_toolkit/chunking.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription {

bool append_joined(std::string& text, std::string_view piece) {
    piece = sorvi_text::trim(piece);
    if (piece.empty()) return false;
    if (!text.empty()) {
        const auto before = sorvi_text::last_char(text);
        const auto after = sorvi_text::first_char(piece);
        // One such character on either side is enough: "ab" and "cd" give "ab cd", but no space
        // goes in when only the second begins in an unspaced script.
        const bool unspaced = (before && audio_toolkit::chunking::is_unspaced_script_char(*before)) ||
                              (after && audio_toolkit::chunking::is_unspaced_script_char(*after));
        if (!unspaced) text += ' ';
    }
    text += piece;
    return true;
}

std::string join_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) append_joined(out, t);
    return out;
}

std::size_t word_count(std::string_view text) { return sorvi_text::split_whitespace(text).size(); }

}  // namespace managers::transcription
