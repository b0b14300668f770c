#pragma once
// Name correction in transcript lines: capitalised words, and runs of two or
// three of them, that are close misspellings of a name on the meeting's name
// list are replaced by the name as the list writes it.
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/mote/referat/tekst.h"

namespace sorvi::mote::referat::navn {

struct NameFix {
    std::string line_id;
    std::string replaced;  // the words as they stood, punctuation included
    std::string name;      // as the list writes it
    double score = 0;      // rounded to three decimals; 0 is a perfect match
    bool operator==(const NameFix&) const = default;
};

struct NameEntry {
    std::string name;
    std::string key;
};

struct FixedLines {
    std::vector<TranscriptLine> lines;
    std::vector<NameFix> fixes;
};

// Scores from here up are not accepted.
inline constexpr double kMaxScore = 0.18;

// Lower case, Latin-1 letters folded to plain ones (æ to "ae"), and only
// ASCII letters and digits kept: "Kari-Anne Sæther" gives "karianneseather".
std::string name_key(std::string_view text);
// American Soundex of the key's letters; empty when it has none.
std::string soundex(std::string_view key);

struct SplitWord {
    std::string_view leading;
    std::string_view core;
    std::string_view trailing;
};
// "«Kari," splits into "«", "Kari", ",".
SplitWord split_punctuation(std::string_view word);

// The entries, in list order, of the names whose key has more than four
// characters.
std::vector<NameEntry> name_candidates(const std::vector<std::string>& names);

// Corrects every line; same count, order and ids. Never fails.
FixedLines fix_names(const std::vector<TranscriptLine>& lines, const std::vector<std::string>& names);

}  // namespace sorvi::mote::referat::navn
