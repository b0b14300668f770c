#pragma once
// Transcript lines of a meeting and the word and quote functions the
// minutes rest on.
//
// A stored line reads "[S0007 ~03:25] Da går vi videre til neste sak.": the
// id ("S" and the line number, at least four digits), the estimated time of
// its first word (minutes not wrapped at 60) and its text. Minutes items
// point to a line by its id.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::mote::referat {

struct TranscriptLine {
    std::string id;
    std::string line;
    std::string text;
    bool operator==(const TranscriptLine&) const = default;
};

// One recognised window of meeting audio: its span in seconds and how many
// whitespace-separated words its text gave.
struct TimedPiece {
    double start_s = 0.0;
    double end_s = 0.0;
    std::size_t words = 0;
};

// The lines with a key each, a key per pair of neighbouring lines and one
// for the whole transcript. A key is the normalised words joined with single
// spaces and padded with one space at each end, so a substring search
// matches whole words only.
struct QuoteIndex {
    std::vector<TranscriptLine> lines;
    std::vector<std::string> line_keys;
    std::vector<std::string> pair_keys;
    std::string full_key;

    static QuoteIndex build(std::vector<TranscriptLine> lines);
};

namespace tekst {

// A sentence longer than this is cut at word boundaries into pieces of at
// most this many words before the grouping, so that no line (and no block
// of lines sent to a model) grows without bound on a text without
// sentence marks.
inline constexpr std::size_t kMaxSentenceWords = 80;
// A line closes once its sentences hold at least this many words.
inline constexpr std::size_t kLineWords = 35;

// Cuts the meeting's recognised text into numbered, timed lines; the times
// come from the pieces' word timings, or from the duration when no piece
// has words. Empty when the text has no words.
std::vector<TranscriptLine> build_lines(std::string_view text, const std::vector<TimedPiece>& pieces,
                                        double duration_s);

// "og. Det" becomes "og det": a sentence break after a conjunction that
// speech recognition left; a following word taken for a name keeps its
// capital.
std::string rejoin_false_breaks(std::string_view text);

// The lower-cased words of a text: line markers and every run of non-word
// characters count as spaces.
std::vector<std::string> words(std::string_view text);

// The words joined with single spaces, with a space at each end.
std::string key_of(const std::vector<std::string>& words);

// The most consecutive words of the list that stand, as whole words, in
// the key; 0 when none does.
std::size_t longest_shared_run(const std::vector<std::string>& words, std::string_view key);

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The stored lines at the indices, in the given order, one line break
// between them.
std::string excerpt(const std::vector<TranscriptLine>& lines, const std::vector<std::size_t>& indices);

// "mm:ss" of a time in seconds (negative counts as 0).
std::string format_time(double seconds);
// "S" and the number, zero-padded to four digits.
std::string line_id(std::size_t number);

}  // namespace tekst
}  // namespace sorvi::mote::referat

namespace sorvi::mote::lagring {

// A position in a stored transcript text ("transkript.txt").
struct TranscriptCursor {
    std::string_view text;
    std::size_t pos = 0;
};

// The next transcript line of the text, skipping lines of any other shape
// (empty lines, headings); none at the end.
std::optional<referat::TranscriptLine> next_transcript_line(TranscriptCursor& cursor);

}  // namespace sorvi::mote::lagring
