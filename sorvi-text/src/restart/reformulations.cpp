/*
 * Removes a vague word and the marker after it when a longer word built on it follows: "kjøpte
 * hund, altså hundemat" becomes "kjøpte hundemat". One pass over the words makes the cheap
 * next-word test first, then checks the vague word, then the markers, and copies the text outside
 * the cuts. Words are compared in lower case but cut by byte offset, so the word list must belong
 * to the very text passed in.
 */
#include <array>
#include <vector>

#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"
#include "../word_runs.h"
#include "reformulations.h"

namespace sorvi_text::restart {

namespace {

// Position matters: marker_applies puts an extra condition on row 0, so a new marker goes after
// it.
const std::array<std::vector<std::string_view>, 4> REFORMULATION_MARKERS = {{
    {"er", "det", "som"},
    {"hva", "heter", "det"},
    {"det", "vil", "si"},
    {"altså"},
}};
constexpr std::array<std::string_view, 17> BRIDGE_WORDS = {
    "de", "en", "et", "ei", "den", "det", "min", "hele", "mitt", "mine", "vår", "selve", "denne", "dette", "disse", "vårt", "våre"};

bool has_break(std::string_view gap) {
    // The ellipsis takes several UTF-8 bytes, so it is searched for as a string; in the
    // find_first_of set each of its bytes would match alone.
    return gap.find_first_of(".!?\n") != std::string_view::npos || gap.find("…") != std::string_view::npos;
}

bool starts_sentence(std::string_view text, std::size_t pos) {
    const std::string_view before = trim_end(text.substr(0, pos));
    if (before.empty()) return true;
    const char32_t last = *last_char(before);
    return last == '.' || last == '!' || last == '?' || last == U'…';
}

using Token = detail::WordRun;

// Whether token `i` may be the vague word; `sentence_start` is set for the caller.
bool vague_candidate(std::string_view text, const std::vector<Token>& toks, std::size_t i, bool& sentence_start) {
    const std::string_view w = text.substr(toks[i].start, toks[i].end - toks[i].start);
    if (char_count(w) < 4 || !detail::all_chars(w, is_letter)) return false;
    if (i > 0 && toks[i - 1].lower == "å") return false;
    // Not set when an earlier test fails, so the caller may rely on it only after a true result.
    sentence_start = starts_sentence(text, toks[i].start);
    const auto first = decode_at(w, 0);
    if (detail::any_char(w.substr(first.len), is_uppercase)) return false;
    return !is_uppercase(first.cp) || sentence_start;
}

// The index of the precise word when marker `p` applies after token `i`.
std::optional<std::size_t> marker_applies(std::string_view text, const std::vector<Token>& toks, std::size_t i,
                                          std::size_t p, bool sentence_start) {
    const auto& marker = REFORMULATION_MARKERS[p];
    if (p == 0) {
        // Row 0 applies only after "men", "så", "og" or "at" inside a sentence. The i == 0 test
        // also keeps toks[i - 1] in range.
        if (sentence_start || i == 0) return std::nullopt;
        const std::string& prev = toks[i - 1].lower;
        if (prev != "men" && prev != "så" && prev != "og" && prev != "at") return std::nullopt;
    }
    if (i + marker.size() >= toks.size()) return std::nullopt;
    for (std::size_t k = 0; k < marker.size(); ++k)
        if (toks[i + 1 + k].lower != marker[k]) return std::nullopt;
    const std::string& w = toks[i].lower;
    const std::size_t wlen = char_count(w);
    const std::size_t first_after = i + 1 + marker.size();
    std::optional<std::size_t> precise;
    // Up to two bridge words may come before the precise word, which must begin with the vague one
    // and be at least three characters longer. For "hund" (4), "hundemat" (8) passes, while
    // "hunden" (6) is too short and, being no bridge word, ends the search.
    for (std::size_t j = first_after; j < toks.size() && j < first_after + 3; ++j) {
        const std::string& t = toks[j].lower;
        if (t.starts_with(w) && char_count(t) >= wlen + 3) {
            precise = j;
            break;
        }
        if (!detail::contains(BRIDGE_WORDS, t)) return std::nullopt;
    }
    if (!precise) return std::nullopt;
    // Checks the gaps all the way to the precise word, so that a marker does not join words across
    // a sentence or line end.
    for (std::size_t j = i; j < *precise; ++j)
        if (has_break(text.substr(toks[j].end, toks[j + 1].start - toks[j].end))) return std::nullopt;
    return precise;
}

}  // namespace

// Pause markers vanish and the spaces around them merge: space, marker, space gives one space, so
// callers can compare a gap with " " or ", " directly. Touching or reversed offsets give an empty
// string.
std::string gap_text(std::string_view text, std::size_t end_of_token, std::size_t start_of_next) {
    std::string out;
    if (start_of_next <= end_of_token) return out;
    const std::string_view gap = text.substr(end_of_token, start_of_next - end_of_token);
    out.reserve(gap.size());
    for (std::size_t i = 0; i < gap.size();) {
        const auto d = decode_at(gap, i);
        const bool doubled_space = d.cp == ' ' && !out.empty() && out.back() == ' ';
        if (d.cp != kPauseMarker && !doubled_space) out.append(gap.substr(i, d.len));
        i += d.len;
    }
    return out;
}

std::string fix_reformulations(std::string_view text) { return fix_reformulations(text, detail::word_runs(text)); }

std::string fix_reformulations(std::string_view text, const std::vector<detail::WordRun>& toks) {
    std::string out;
    out.reserve(text.size());
    // Bytes of `text` before this offset have already been written out or dropped.
    std::size_t copied = 0;
    // A marker's first word must come next: most words are passed over by that alone.
    const auto marker_next = [&](std::size_t i) {
        if (i + 1 >= toks.size()) return false;
        const std::string& next = toks[i + 1].lower;
        for (const auto& marker : REFORMULATION_MARKERS)
            if (next == marker.front()) return true;
        return false;
    };
    for (std::size_t i = 0; i < toks.size(); ++i) {
        bool sentence_start = false;
        if (!marker_next(i) || !vague_candidate(text, toks, i, sentence_start)) continue;
        for (std::size_t p = 0; p < REFORMULATION_MARKERS.size(); ++p) {
            const auto precise = marker_applies(text, toks, i, p, sentence_start);
            if (!precise) continue;
            // The first word after the marker, which may be a bridge word; bridge words are kept.
            const Token& kept = toks[i + 1 + REFORMULATION_MARKERS[p].size()];
            out.append(text.substr(copied, toks[i].start - copied));
            copied = kept.start;
            // The capital would be lost with the cut word, so it passes to the first kept word:
            // "Hund, altså hundemat" becomes "Hundemat".
            if (sentence_start && is_uppercase(decode_at(text, toks[i].start).cp)) {
                out += tokens::capitalize_first(text.substr(kept.start, kept.end - kept.start));
                copied = kept.end;
            }
            // The loop's own step then moves past the precise word, so it is not tried as a vague
            // word itself.
            i = *precise;
            break;
        }
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace sorvi_text::restart
