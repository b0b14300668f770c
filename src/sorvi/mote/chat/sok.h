#pragma once
// The ranking of meeting text for one chat question: Norwegian search words
// (stop words and a light suffix stripper), text blocks cut from each
// meeting's minutes, notes and transcript, Okapi BM25 with weights by kind
// of block, a bonus for meetings whose title or people name the question's
// words and a recency factor, and a context of at most 24 blocks, 6 per
// meeting and 20,000 characters. All of it is pure and keeps no state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvi::mote::chat {

// One meeting, or one colleague's summary, as the chat sees it.
struct MoteTekst {
    std::string id;
    std::string tittel;
    std::string dato;  // "5. mars 2026", or empty
    std::vector<std::string> deltakere;
    std::vector<std::string> referat;  // Markdown lines; an empty line ends a section
    std::string notater;
    std::vector<std::string> transkript;
    std::int64_t startet = 0;  // Unix milliseconds
    bool operator==(const MoteTekst&) const = default;
};

}  // namespace sorvi::mote::chat

namespace sorvi::mote::chat::sok {

extern const std::array<std::string_view, 154> STOP_WORDS;
extern const std::array<std::string_view, 27> SUFFIXES;

// The text with the full Unicode lower-case mapping (Final_Sigma included).
std::string lower(std::string_view text);

// The search words of a text in order, duplicates kept: lower-cased runs of
// letters and digits, without single characters (a lone ASCII digit stays)
// and stop words, each stemmed.
std::vector<std::string> words(std::string_view text);
// The stem of one lower-case word: at most one ending of SUFFIXES removed
// when three characters stay, else a final "s" after a consonant in words
// of five characters or more.
std::string stem(std::string_view word);

// The runs of word characters of a text, unchanged, one per next().
class SplitWords {
public:
    explicit SplitWords(std::string_view text) : text_(text) {}
    std::optional<std::string> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

enum class BlokkArt : std::uint8_t { Referat = 0, Notater = 1, Transkript = 2 };

// A candidate block: its text (label line included), its meeting's index,
// and whether it is the opening block of that meeting's minutes.
struct SokBlokk {
    std::string tekst;
    std::size_t mote = 0;
    bool forste = false;
    BlokkArt art = BlokkArt::Transkript;
};

// A block taken into the context, with the score it was offered with.
struct SokTreff {
    std::string tekst;
    std::size_t mote = 0;
    double poeng = 0.0;
    BlokkArt art = BlokkArt::Transkript;
    bool operator==(const SokTreff&) const = default;
};

inline constexpr std::size_t kBlocksPerMeeting = 6;
inline constexpr std::size_t kBlocks = 24;
inline constexpr std::size_t kContextChars = 20000;

// The blocks taken so far for one ranking.
struct Utvalg {
    std::unordered_set<std::size_t> taken;
    std::unordered_map<std::size_t, std::size_t> per_meeting;
    std::size_t chars = 0;
    std::vector<SokTreff> treff;
};

// Consecutive lines joined by "\n" into chunks of at most `limit` bytes (a
// longer line is a chunk of its own); each chunk after the first begins with
// up to `overlap` lines of the one before, always moving on by one line.
std::vector<std::string> chunk_lines(const std::vector<std::string>& lines, std::size_t limit, std::size_t overlap);

// Takes block `index` into the context unless it is there already or a
// limit would be broken.
void offer_block(Utvalg& state, const std::vector<SokBlokk>& blocks, std::size_t index, double score);

// The blocks of the meetings as rank cuts them, in block order.
std::vector<SokBlokk> blocks_of(const std::vector<MoteTekst>& meetings);
// The question speaks of recent meetings ("sist", "i går", "denne uka", ...).
bool recency_question(std::string_view question);

// The context for a question: the best-scoring blocks, best first, then the
// opening minutes blocks of up to three newest meetings when the question
// speaks of recent meetings or at most two blocks scored.
std::vector<SokTreff> rank(const std::vector<MoteTekst>& meetings, std::string_view question, std::int64_t now_ms);

}  // namespace sorvi::mote::chat::sok
