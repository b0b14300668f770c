#pragma once
// The piece-by-piece polish chain: the text is cut into pieces of about 30
// words along sentence ends; each piece goes to the small model on its own,
// with the earlier pieces of the run as examples, and every answer is
// checked hard. An answer that changes more than the prompt allows keeps the
// piece's words (with the answer's marks when those are safe) or the piece
// as it was. Once a piece is late, every later piece keeps its text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/polish/sidecar/sidecar.h"

namespace polish {

struct PieceParams {
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(60)};
    std::optional<std::chrono::steady_clock::time_point> deadline;  // on the server's clock
    std::uint32_t piece_words = 30;
    bool salvage_punct = true;    // try the answer's punctuation when the validator refuses it
    bool restore_nbsp = true;     // put the piece's no-break spaces back
    bool drop_added_stop = true;  // remove a final full stop the model added
};

enum class PieceOutcome : std::uint8_t { Accepted = 0, Punct = 1, Rules = 2, Error = 3, Late = 4 };

struct PieceRun {
    std::string text;
    std::vector<std::uint8_t> outcomes;  // one PieceOutcome per piece, in text order
    std::size_t pieces = 0;
};

// Never fails: the text always comes back whole.
PieceRun run_stykkevis(sidecar::Sidecar& server, std::string_view text, const std::vector<std::string>& vocabulary,
                       const PieceParams& params);

// The pieces of one block of text (no line break inside), as sent.
std::vector<std::string> split_pieces(std::string_view block, std::uint32_t piece_words);
// The sentences of a trimmed block.
std::vector<std::string> split_sentences(std::string_view block);

}  // namespace polish
