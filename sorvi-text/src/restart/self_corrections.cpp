/*
 * Resolves spoken corrections by finding words said again after a correction phrase and cutting
 * from their first mention through the phrase: "Vi møtes på mandag, nei forresten på tirsdag"
 * becomes "Vi møtes på tirsdag". resolve_line applies the leftmost phrase that resolves and starts
 * over, for at most six rounds. The search works on word indexes within a bounded reach on both
 * sides of the phrase. After each correction the word list is carried over and patched, so the
 * line is split in full only once.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"
#include "../word_runs.h"

namespace sorvi_text::restart {

namespace {

// `kind` sets how much proof a phrase needs. Kinds 0 and 1 can resolve on one shared word, while
// kind 2 needs at least two, starting at the first word in reach. Before the phrase, kind 0 takes
// any light gap, kind 1 a space or ", ", and kind 2 only ", ".
struct Phrase {
    std::vector<std::string_view> words;
    int kind;
};

// Rows are tried in order, so "nei vent jeg mener" stands before "nei vent", which would take "jeg
// mener" as part of the repair. A new row needs its first word in FIRST_WORDS and one of its words
// in TRIGGERS, or it can be passed over.
const std::array<Phrase, 13> CORRECTION_PHRASES = {{
    {{"nei", "vent", "jeg", "mener"}, 0},
    {{"nei", "vent"}, 0},
    {{"nei", "forresten"}, 0},
    {{"eller", "nei"}, 0},
    {{"nei", "unnskyld"}, 1},
    {{"eller", "rettere", "sagt"}, 1},
    {{"rettere", "sagt"}, 1},
    {{"unnskyld"}, 1},
    {{"sorry"}, 1},
    {{"beklager"}, 1},
    {{"korreksjon"}, 1},
    {{"jeg", "mener"}, 2},
    {{"nei"}, 2},
}};
// The words the phrase rows begin with.
constexpr std::array<std::string_view, 8> FIRST_WORDS = {"nei",      "eller",    "rettere",    "unnskyld",
                                                         "sorry",    "beklager", "korreksjon", "jeg"};
constexpr std::array<std::string_view, 7> TRIGGERS = {"nei", "unnskyld", "sorry", "beklager", "rettere", "korreksjon", "mener"};
constexpr std::array<std::string_view, 20> ANCHOR_PREPOSITIONS = {
    "i",   "om",   "av",   "til",  "på",    "for",   "med",   "fra",   "hos",    "ved",
    "mot", "før",  "over", "uten", "etter", "under", "rundt", "innen", "mellom", "gjennom"};
constexpr std::array<std::string_view, 10> EXCLUDED_LEADS = {"ja", "og", "at", "å", "da", "nei", "men", "så", "som", "eller"};
constexpr int kMaxCorrections = 6;
constexpr std::size_t kReachBack = 14;
constexpr std::size_t kRepairReach = 8;

bool is_boundary(char32_t c) { return c == '.' || c == '!' || c == '?' || c == U'…' || c == '\n'; }
bool is_light_punct(char32_t c) { return c == '!' || c == ',' || c == '.' || c == '?' || c == U'…'; }

bool holds_boundary(std::string_view gap) { return detail::any_char(gap, is_boundary); }

// Allows at most two signs and a closing space: ", " and "! " pass, but "... " has three signs and
// fails, as does a gap that does not end in a space.
bool is_light(std::string_view gap) {
    if (gap == " ") return true;
    if (!gap.ends_with(' ')) return false;
    const std::string_view core = trim(gap);
    return char_count(core) <= 2 && (core.empty() || detail::all_chars(core, is_light_punct));
}

using Word = detail::WordRun;

struct Line {
    std::string_view text;
    std::vector<Word> words;
    // Read without pause markers, so a pause inside a phrase does not keep it from matching.
    std::string gap(std::size_t a, std::size_t b) const { return gap_text(text, words[a].end, words[b].start); }
};

// Needs p >= 1. Goes back to the first word after a boundary, but at most 14 words. The gap right
// before the phrase is not tested, so in "Ring til Per! Nei vent, til Kari!" it still reaches
// "Ring".
std::size_t reparandum_start(const Line& l, std::size_t p) {
    std::size_t x = p - 1;
    while (x > 0) {
        if (holds_boundary(l.gap(x - 1, x))) return x;
        --x;
        if (x == 0 || p - x >= kReachBack) return x;
    }
    return x;
}

// The result is inclusive: up to eight words after `b`, so nine in all.
std::size_t repair_end(const Line& l, std::size_t b) {
    std::size_t e = b;
    while (e + 1 < l.words.size() && !holds_boundary(l.gap(e, e + 1)) && e - b < kRepairReach) ++e;
    return e;
}

struct Candidate {
    std::size_t start = 0;
    std::size_t shared = 0;
};

std::optional<Candidate> best_candidate(const Line& l, std::size_t r, std::size_t p, std::size_t b, std::size_t e,
                                        const Phrase& row) {
    std::optional<Candidate> best;
    for (std::size_t c = r; c < p; ++c) {
        // Stops before the phrase on the left and at `e` on the right, so the phrase's own words
        // do not count as shared.
        std::size_t m = 0;
        while (c + m < p && b + m <= e && l.words[c + m].lower == l.words[b + m].lower) ++m;
        if (m == 0) continue;
        const std::size_t d = p - c;
        const std::string& first = l.words[c].lower;
        bool accept = false;
        // Longer matches may lie further back: two words up to 10 words before the phrase, three
        // or more anywhere in reach. A single word must be a nearby preposition or, for kind 0,
        // may also be the first word in reach unless it is an excluded lead. Kind 2 accepts no
        // single word.
        if (m >= 2) accept = d < 11 || m >= 3;
        else if (row.kind == 1) accept = detail::contains(ANCHOR_PREPOSITIONS, first) && d <= 2 && row.words[0] != "beklager";
        else if (row.kind == 0)
            accept = (detail::contains(ANCHOR_PREPOSITIONS, first) && d <= 4) ||
                     (c == r && d < 7 && !detail::contains(EXCLUDED_LEADS, first));
        // On a tie the later start wins, which cuts less of the line.
        if (accept && (!best || m >= best->shared)) best = Candidate{c, m};
    }
    return best;
}

// A corrected line: the old line's words before `start` stand as they were,
// and those after `repair` are the same words moved by the change in length.
struct Correction {
    std::string line;
    // Word indexes in the old line; `repair` is the first word after the phrase.
    std::size_t start, repair;
};

// The corrected line when the phrase row at word `p` resolves a correction.
std::optional<Correction> try_correction(const Line& l, std::size_t p, const Phrase& row) {
    const std::size_t n = l.words.size();
    const std::size_t len = row.words.size();
    // At least one word must follow the phrase, which also keeps `b` in range below.
    if (p + len >= n) return std::nullopt;
    for (std::size_t k = 0; k < len; ++k) {
        if (l.words[p + k].lower != row.words[k]) return std::nullopt;
        if (k > 0) {
            const std::string g = l.gap(p + k - 1, p + k);
            if (g != " " && g != ", ") return std::nullopt;
        }
    }
    const std::string before = l.gap(p - 1, p);
    if (!is_light(before) || !is_light(l.gap(p + len - 1, p + len))) return std::nullopt;
    if (row.kind == 1 && before != " " && before != ", ") return std::nullopt;
    if (row.kind == 2 && before != ", ") return std::nullopt;
    const std::size_t r = reparandum_start(l, p);
    const std::size_t b = p + len;
    const std::size_t e = repair_end(l, b);
    const auto cand = best_candidate(l, r, p, b, e, row);
    if (!cand) return std::nullopt;
    if (row.kind == 2 && (cand->shared < 2 || cand->start != r)) return std::nullopt;

    std::string tail(l.text.substr(l.words[b].start));
    // With "!" before the phrase, a "!" closing the repair becomes a full stop: "Ring til Per! Nei
    // vent, til Kari!" gives "Ring til Kari." Both signs are one byte, so the offsets hold.
    if (before.find('!') != std::string::npos) {
        for (std::size_t i = l.words[e].end - l.words[b].start; i < tail.size();) {
            const auto d = decode_at(tail, i);
            if (d.cp != '.' && d.cp != '!' && d.cp != '?' && d.cp != U'…') break;
            if (d.cp == '!') tail[i] = '.';
            i += d.len;
        }
    }
    const std::size_t s = l.words[cand->start].start;
    // The repair takes over the case of the word it replaces, so "Vi reiser mandag, nei vi reiser
    // tirsdag" still opens with "Vi".
    if (is_uppercase(decode_at(l.text, s).cp)) {
        tail = tokens::capitalize_first(tail);
    } else if (!tail.empty()) {
        const std::size_t first = decode_at(tail, 0).len;
        tail = to_lower(std::string_view(tail).substr(0, first)) + tail.substr(first);
    }
    return Correction{std::string(l.text.substr(0, s)) + tail, cand->start, b};
}

// The words of `c.line`, from those of the line it corrects: only the
// words from the first changed byte to the first word after the repair
// are found again.
std::vector<Word> words_after(Line& l, Correction& c) {
    std::vector<Word>& old = l.words;
    std::vector<Word> out;
    out.reserve(old.size());
    std::move(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(c.start), std::back_inserter(out));
    const std::size_t from = old[c.start].start;
    const std::size_t moved = c.repair + 1;
    // When the new line is shorter, the size difference wraps in unsigned arithmetic, but the sum
    // with the old offset comes out right.
    const std::size_t to = moved < old.size() ? old[moved].start + c.line.size() - l.text.size() : c.line.size();
    // This range holds just the first repair word, read again because its first letter may have
    // changed case.
    for (auto& w : detail::word_runs(std::string_view(c.line).substr(from, to - from)))
        out.push_back({w.start + from, w.end + from, std::move(w.lower)});
    for (std::size_t k = moved; k < old.size(); ++k)
        out.push_back({old[k].start + c.line.size() - l.text.size(), old[k].end + c.line.size() - l.text.size(),
                       std::move(old[k].lower)});
    return out;
}

}  // namespace

std::string resolve_line(std::string_view input, RestartTally& tally) {
    std::string line(input);
    std::vector<Word> words;
    bool have_words = false;
    for (int applied = 0; applied < kMaxCorrections;) {
        // Each phrase holds a trigger, so a line without one is left before its words are split.
        const std::string lower = to_lower(line);
        if (std::none_of(TRIGGERS.begin(), TRIGGERS.end(),
                         [&](std::string_view t) { return lower.find(t) != std::string::npos; }))
            break;
        if (!have_words) words = detail::word_runs(line);
        have_words = true;
        Line l{line, std::move(words)};
        if (l.words.size() < 2) break;
        std::optional<Correction> next;
        // Starts at 1 because try_correction reads the word before the phrase.
        for (std::size_t p = 1; p < l.words.size() && !next; ++p) {
            if (!detail::contains(FIRST_WORDS, l.words[p].lower)) continue;
            for (const Phrase& row : CORRECTION_PHRASES)
                if ((next = try_correction(l, p, row))) break;
        }
        if (!next) break;
        // `l.text` is a view of `line`, so the new word list must be made before `line` is
        // overwritten.
        words = words_after(l, *next);
        line = std::move(next->line);
        tally.raise();
        ++applied;
    }
    return line;
}

// Newlines are kept, and `op` runs on empty lines too: a text ending in a newline gives it one
// last empty piece.
std::string each_line(std::string_view text, RestartTally& tally, std::string (*op)(std::string_view, RestartTally&)) {
    std::string out;
    out.reserve(text.size() + 8);
    while (true) {
        const std::size_t nl = text.find('\n');
        out += op(text.substr(0, nl), tally);
        if (nl == std::string_view::npos) return out;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
}

}  // namespace sorvi_text::restart
