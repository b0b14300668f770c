/*
 * Joins separately dictated pieces into punctuated text, giving back one string per piece.
 * merge_pieces first makes tokens of a word and its trailing marks, through align_marks when a
 * punctuated version exists and plain_tokens otherwise. It then corrects marks at the seams, runs
 * the flow rules over all tokens together and renders the result. Capitals come last because they
 * depend on the final marks.
 */
#include <array>
#include <algorithm>

#include "sorvi_text/flow.h"
#include "sorvi_text/merge.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::merge {
namespace {

// Anchored at both ends, so the whole word must be a sound, with optional marks: "Ehm," and "hmm"
// match, "e" and "hjem" do not.
const LazyPattern FILLER_PATTERN(R"(^(?i:eh+m*|ehm+|øh+m*|æh+m*|uh+m*|mm+|mhm|hm+|em+|ee+)[.,!?:;]*$)");

constexpr std::array<std::string_view, 11> SEAM_OPENERS = {"og",  "eg",  "vi",  "ho",  "så",    "men",
                                                           "jeg", "han", "hun", "der", "eller"};

bool holds_any(std::string_view mark, std::string_view chars) {
    return mark.find_first_of(chars) != std::string_view::npos;
}
bool ends_sentence(std::string_view mark) { return holds_any(mark, ".!?"); }

std::vector<Token> plain_tokens(std::string_view text) {
    std::vector<Token> out;
    for (const auto w : split_whitespace(text)) {
        if (is_filler(w)) continue;
        const auto [word, mark] = split_trailing_marks(w);
        // A word made only of marks still gives a token, with an empty word.
        out.push_back({std::string(word), std::string(mark)});
    }
    return out;
}

std::vector<std::string> content_words(std::span<const std::string_view> texts) {
    std::vector<std::string> out;
    for (const auto text : texts)
        for (const auto w : split_whitespace(text)) {
            if (is_filler(w)) continue;
            if (std::string n = norm_word(w); !n.empty()) out.push_back(std::move(n));
        }
    return out;
}

// Step 3: the flow rules over the whole sequence, with every window of one
// to four words that they turned into a tag span given back its old marks.
void flow_across(std::vector<std::vector<Token>*>& filled, std::span<const std::uint32_t> piece_pauses) {
    std::vector<std::string> words, marks, nw;
    std::vector<std::uint32_t> pauses;
    for (std::size_t p = 0; p < filled.size(); ++p)
        for (std::size_t t = 0; t < filled[p]->size(); ++t) {
            const Token& token = (*filled[p])[t];
            words.push_back(token.word);
            marks.push_back(token.mark);
            // The pause belongs to the seam before a piece, so just the first token of the piece
            // carries it.
            pauses.push_back(t == 0 ? piece_pauses[p] : 0);
        }
    const std::vector<std::string> old_marks = marks;
    flow::join_at_seam(words, marks, pauses);
    const std::size_t n = words.size();
    // This is the norm_word of the flow namespace, not the one defined below.
    for (const auto& w : words) nw.push_back(flow::norm_word(w));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t w = 1; w <= 4 && i + w - 1 < n; ++w) {
            const std::size_t e = i + w - 1;
            if (!flow::is_tag_span(nw, marks, i, e) || flow::is_tag_span(nw, old_marks, i, e)) continue;
            // The old marks come back one at a time, first at the end of the window and then at
            // the three words before it, until the window is no tag span. The positions are signed
            // because they can fall below zero: for i = 1 the last two are -1 and -2 and are
            // skipped.
            const std::array<std::ptrdiff_t, 4> candidates = {static_cast<std::ptrdiff_t>(e),
                                                              static_cast<std::ptrdiff_t>(i) - 1,
                                                              static_cast<std::ptrdiff_t>(i) - 2,
                                                              static_cast<std::ptrdiff_t>(i) - 3};
            for (const auto c : candidates) {
                if (c < 0) continue;
                marks[c] = old_marks[c];
                if (!flow::is_tag_span(nw, marks, i, e)) break;
            }
        }
    // Marks are written back by position, so the flow step must keep their number and order.
    // Changes to the words are not written back.
    std::size_t k = 0;
    for (auto* tokens : filled)
        for (auto& token : *tokens) token.mark = marks[k++];
}

}  // namespace

bool is_filler(std::string_view word) { return FILLER_PATTERN->is_match(word); }

// "hva?!" gives "hva" and "?!", and a word of marks alone gives an empty first part. Both views
// point into the argument, whose text must outlive them.
std::pair<std::string_view, std::string_view> split_trailing_marks(std::string_view word) {
    std::size_t cut = word.size();
    while (cut > 0 && std::string_view(",.!:;?").find(word[cut - 1]) != std::string_view::npos) --cut;
    return {word.substr(0, cut), word.substr(cut)};
}

// "E-post," becomes "epost". A word without letters, digits or underscores becomes empty.
std::string norm_word(std::string_view word) {
    const std::string lower = to_lower(word);
    std::string out;
    for (std::size_t i = 0; i < lower.size();) {
        const auto d = decode_at(lower, i);
        if (is_letter(d.cp) || is_numeric(d.cp) || d.cp == U'_') out.append(lower, i, d.len);
        i += d.len;
    }
    return out;
}

// True when the first four words that are no fillers occur at least twice in a row of content
// words taken from texts. Such a run may cross from one text into the next; fewer than four words
// give false.
bool has_repeated_tail(std::span<const std::string_view> texts, std::span<const std::string_view> words) {
    std::vector<std::string> probe;
    for (const auto w : words) {
        if (probe.size() == 4) break;
        if (!is_filler(w)) probe.push_back(norm_word(w));
    }
    const auto hay = content_words(texts);
    if (probe.size() != 4 || hay.size() < 4) return false;
    int found = 0;
    for (std::size_t i = 0; i + 4 <= hay.size(); ++i)
        if (std::equal(probe.begin(), probe.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) ++found;
    return found >= 2;
}

std::vector<std::string> merge_pieces(std::span<const Piece> pieces) {
    std::vector<std::vector<Token>> tokens;
    for (const auto& piece : pieces)
        tokens.push_back(piece.marks ? align_marks(piece.text, *piece.marks) : plain_tokens(piece.text));

    // These point into tokens, which must not grow from here on. Empty pieces are left out so that
    // a seam always lies between two real words.
    std::vector<std::vector<Token>*> filled;
    std::vector<std::uint32_t> pauses;
    for (std::size_t p = 0; p < pieces.size(); ++p)
        if (!tokens[p].empty()) {
            filled.push_back(&tokens[p]);
            pauses.push_back(pieces[p].pause_ms);
        }

    for (std::size_t p = 1; p < filled.size(); ++p) {  // 2: false sentence ends at the seams
        const std::string first = norm_word(filled[p]->front().word);
        const bool keep = pauses[p] >= 800 || detail::contains(SEAM_OPENERS, first);
        std::string& mark = filled[p - 1]->back().mark;
        // "huset." followed by "ved" after 300 ms loses its full stop. It stays if the pause is at
        // least 800 ms or the next word is an opener such as "og"; "!" and "?" always stay.
        if (!holds_any(mark, "!?") && mark.find('.') != std::string::npos && !keep) mark.clear();
    }
    if (!filled.empty()) {
        flow_across(filled, pauses);                                      // 3
        // A closing comma is replaced, not followed, by the full stop.
        if (Token& last = filled.back()->back(); !ends_sentence(last.mark)) last.mark = ".";  // 4
    }

    std::vector<std::string> out;  // 5: rendering, capitals carried across pieces
    bool capital = true;
    std::string previous;
    for (const auto& piece_tokens : tokens) {
        std::string text;
        for (const auto& token : piece_tokens) {
            if (!text.empty()) text += ' ';
            if (!token.word.empty()) {
                const auto first = decode_at(token.word, 0);
                // Capitals are only added here, never removed, so a name keeps its own in
                // mid-sentence.
                if (capital && is_lowercase(first.cp))
                    text += to_upper(token.word.substr(0, first.len)) + token.word.substr(first.len);
                else
                    text += token.word;
            }
            text += token.mark;
            if (holds_any(token.mark, "!?"))
                capital = true;
            else
                capital = token.mark.find('.') != std::string::npos && !flow::is_abbreviation(previous, token.word);
            // Kept across pieces like capital, so an abbreviation split by a seam is still judged
            // with the word before it.
            previous = token.word;
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::string merge_pair(std::string_view text, std::optional<std::string_view> marks) {
    const Piece piece{text, marks, 0};
    // front() is valid even for empty text, since one piece always gives one string.
    return merge_pieces(std::span(&piece, 1)).front();
}

}  // namespace sorvi_text::merge
