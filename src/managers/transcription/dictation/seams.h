#pragma once
// Words a decoder heard twice: the last words of one piece again at the
// start of the next, or a phrase doubled inside one piece. Removed unless
// the evidence says the speaker repeated them: the partner's texts in pair
// mode, else the speaking rate of the rest of the dictation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace managers::transcription::dictation {

struct SeamPiece {
    std::string text;                  // the words text; rewritten when words are removed
    std::optional<std::string> marks;  // the partner's text
    std::uint32_t speech_ms = 0;
    std::uint64_t removed = 0;  // words removed from this piece
};

// Returns the number of repeated words removed (each repeat counted once).
// Pieces that lose no word keep their text byte for byte.
std::uint64_t remove_seam_repeats(std::vector<SeamPiece>& pieces);

}  // namespace managers::transcription::dictation
