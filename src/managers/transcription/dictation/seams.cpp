/*
 * Finds runs of at least four content words that a piece repeats from the piece before it or
 * doubles within itself, and removes the second copy unless the evidence says it was spoken.
 * Pieces are handled from left to right, so a seam is checked against the earlier piece as already
 * shortened. Matching works on normalized forms without fillers, and the stored word indexes lead
 * back to the real words for the cut. Texts are written back only at the end and only where words
 * were lost.
 */
#include "managers/transcription/dictation/seams.h"

#include <algorithm>
#include <string_view>

#include "sorvi_text/merge.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription::dictation {

namespace {

using Words = std::vector<std::string>;

// The index is kept because fillers are left out of the forms, so a form's position in that list
// is not its position among the words.
struct Form {
    std::string word;
    std::size_t index;  // in the word list
};

// The normalized forms of the non-filler words that have one.
std::vector<Form> content_forms(const Words& words) {
    std::vector<Form> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (sorvi_text::merge::is_filler(words[i])) continue;
        std::string f = sorvi_text::merge::norm_word(words[i]);
        if (!f.empty()) out.push_back({std::move(f), i});
    }
    return out;
}

std::size_t non_fillers(const Words& words) {
    return static_cast<std::size_t>(
        std::count_if(words.begin(), words.end(), [](const std::string& w) { return !sorvi_text::merge::is_filler(w); }));
}

// The caller must make sure that n forms exist from both starting points.
bool same_forms(const std::vector<Form>& a, std::size_t ai, const std::vector<Form>& b, std::size_t bi, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (a[ai + k].word != b[bi + k].word) return false;
    return true;
}

// The partner repeated the first four words of `words` across `texts`.
bool partner_repeats(const std::vector<const std::string*>& texts, const Words& words, std::size_t from, std::size_t to) {
    std::vector<std::string_view> t, w;
    for (const auto* s : texts) t.emplace_back(*s);
    for (std::size_t i = from; i < to; ++i) w.emplace_back(words[i]);
    return sorvi_text::merge::has_repeated_tail(t, w);
}

}  // namespace

std::uint64_t remove_seam_repeats(std::vector<SeamPiece>& pieces) {
    // original keeps each piece's words as they came, while kept is what remains after the
    // removals.
    std::vector<Words> original, kept;
    std::size_t total_words = 0;
    std::uint64_t total_ms = 0;
    for (const auto& p : pieces) {
        Words w;
        for (auto v : sorvi_text::split_whitespace(p.text)) w.emplace_back(v);
        total_words += non_fillers(w);
        total_ms += p.speech_ms;
        original.push_back(w);
        kept.push_back(std::move(w));
    }
    // Remove a repeat of n words from piece c unless its speaking rate says
    // the words were spoken.
    auto rate_removes = [&](std::size_t c, std::size_t words_c, std::size_t n) {
        const std::uint64_t ms_c = pieces[c].speech_ms;
        const double other_ms = static_cast<double>(total_ms - ms_c);
        const double rate = other_ms < 1500 ? 2.6
                                            : static_cast<double>(total_words - std::min(total_words, words_c)) /
                                                  (other_ms / 1000.0);
        const double expected = rate * static_cast<double>(ms_c) / 1000.0;
        // Removes when the piece has too many words for its length even with half the repeat
        // discounted. If the others run at 2 words per second and this piece lasts 4 s, 8 are
        // expected: with a repeat of 4, 10 words give 8 and lose it, 9 give 7 and keep it. Under
        // 1.5 s of other speech, 2.6 words per second is assumed.
        return static_cast<double>(words_c) - 0.5 * static_cast<double>(n) >= expected;
    };

    std::uint64_t removed = 0;
    for (std::size_t c = 0; c < pieces.size(); ++c) {
        // The seam with the nearest earlier piece that holds a word.
        std::optional<std::size_t> p;
        // Pieces emptied by a removal or holding only fillers are passed over, so a repeat is also
        // found across them.
        for (std::size_t q = c; q-- > 0;)
            if (non_fillers(kept[q]) > 0) {
                p = q;
                break;
            }
        if (p) {
            const auto a = content_forms(kept[*p]);
            const auto b = content_forms(original[c]);
            std::size_t k = 0;
            // Tries the longest overlap first, so the first match is the whole repeat.
            for (std::size_t n = std::min(a.size(), b.size()); n >= 1; --n)
                if (same_forms(a, a.size() - n, b, 0, n)) {
                    k = n;
                    break;
                }
            if (k >= 4) {
                // Turns the last repeated form into a word position, so fillers before and between
                // the repeated words go with them. If "um" is a filler, "um we meet at noon today"
                // is cut after 5 words while k is 4.
                const std::size_t cut = b[k - 1].index + 1;
                bool remove;
                if (pieces[*p].marks && pieces[c].marks)
                    remove = !partner_repeats({&*pieces[*p].marks, &*pieces[c].marks}, original[c], 0, cut);
                else
                    remove = rate_removes(c, non_fillers(original[c]), k);
                if (remove) {
                    // kept[c] is still equal to original[c] here, which makes the cut taken from
                    // the original valid for it.
                    kept[c].erase(kept[c].begin(), kept[c].begin() + static_cast<std::ptrdiff_t>(cut));
                    removed += k;
                }
            }
        }
        // A block doubled inside the piece.
        const auto forms = content_forms(kept[c]);
        if (forms.size() < 8) continue;
        bool found = false;
        std::size_t len = 0, start = 0;
        // Searches from half the forms down to blocks of four, so the longest doubled block wins,
        // and the leftmost among equals.
        for (std::size_t l = forms.size() / 2; l >= 4 && !found; --l)
            for (std::size_t s = 0; s + 2 * l <= forms.size(); ++s)
                if (same_forms(forms, s, forms, s + l, l)) {
                    found = true;
                    len = l;
                    start = s;
                    break;
                }
        if (!found) continue;
        bool remove;
        if (pieces[c].marks)
            remove = !partner_repeats({&*pieces[c].marks}, kept[c], forms[start].index, forms[start + len].index);
        else
            remove = rate_removes(c, non_fillers(kept[c]), len);
        if (remove) {
            // Erases the second copy from its first to its last content word, including fillers
            // between them.
            kept[c].erase(kept[c].begin() + static_cast<std::ptrdiff_t>(forms[start + len].index),
                          kept[c].begin() + static_cast<std::ptrdiff_t>(forms[start + 2 * len - 1].index + 1));
            removed += len;
        }
    }
    if (removed == 0) return 0;
    for (std::size_t c = 0; c < pieces.size(); ++c) {
        if (kept[c].size() == original[c].size()) continue;
        std::string text;
        for (std::size_t i = 0; i < kept[c].size(); ++i) text += (i ? " " : "") + kept[c][i];
        pieces[c].text = std::move(text);
        // Counts every word taken out, fillers included, whereas the returned total counts content
        // words.
        pieces[c].removed = original[c].size() - kept[c].size();
    }
    return removed;
}

}  // namespace managers::transcription::dictation
