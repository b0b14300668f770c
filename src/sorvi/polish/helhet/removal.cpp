/*
 * Judges whether a range of dictated words that the rewrite dropped may stay dropped, and answers
 * with the kinds of removal found or a reason code. A Judge first tries filler sounds, odd words
 * and filler phrases, then looks for repetitions, corrections and restarts in each window the
 * range could equally well occupy, and at last splits the range in two and judges both parts. The
 * alignment's window carries state between these steps: a top-level call sets removal_start, which
 * the filler check reads through anchor(), and an accepted correction adds to removed_negations.
 * The Norwegian word lists must stay in lower case, because words are compared as they stand.
 */
#include "sorvi/polish/helhet/removal.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <optional>
#include <utility>

#include "sorvi/polish/guard/filler_sound.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet::vakt2 {
namespace {

bool in(std::span<const std::string_view> list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}
bool in(std::initializer_list<std::string_view> list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

constexpr std::string_view kAux[] = {"er", "var", "være", "vært", "blir", "ble", "bli", "blitt", "har", "hadde", "ha", "hatt",
                       "skal", "skulle", "vil", "ville", "kan", "kunne", "må", "måtte", "bør", "burde", "får", "fikk",
                       "få", "gjør", "gjorde", "gjøre"};
constexpr std::string_view kPron[] = {"jeg", "du",  "han", "hun", "vi",    "dere",  "de",    "meg",   "deg",  "ham", "henne",
                        "oss", "dem", "seg", "den", "det",   "dette", "disse", "denne", "man"};
constexpr std::string_view kDet[] = {"en",  "et",  "ei",  "min", "mitt", "mine",  "din",  "ditt", "dine", "sin",  "sitt",
                       "sine", "vår", "vårt", "våre", "deres", "hans", "hennes", "dens", "dets", "hele", "alle",
                       "alt", "noe", "noen", "hver", "hvert"};
constexpr std::string_view kKonj[] = {"og",   "eller", "men", "for",  "så",   "at",      "om",     "som",  "hvis",
                        "når",  "da",    "fordi", "enn", "mens", "hva",    "hvem",   "hvilken", "hvilke",
                        "hvordan", "hvorfor", "hvor"};
constexpr std::string_view kPrep[] = {"i",    "på",     "til", "fra",  "med", "av", "over", "under", "etter", "før",  "mot",
                        "ved",  "hos",    "uten", "mellom", "gjennom", "rundt", "inn", "ut", "opp", "ned", "bort",
                        "fram", "frem",   "hjem"};
constexpr std::string_view kAdv[] = {"bare",  "jo",     "vel",   "nok",      "også",    "litt",   "veldig", "mye",  "helt",
                       "ganske", "egentlig", "faktisk", "kanskje", "liksom", "altså", "sånn",   "slik", "sånt",
                       "nå",    "her",    "der",   "ja",       "nei",     "ok",     "okei"};
// The lists serve separate checks and overlap: "da" is a conjunction to word_class but a particle
// here. Adding a word to one list does not take it out of another.
constexpr std::string_view kParticles[] = {"jo", "da", "vel", "nå", "liksom", "altså", "bare"};
constexpr std::string_view kIntensifiers[] = {"veldig", "mye",  "mange", "lenge", "langt", "nei",   "ja",    "takk", "kjempe",
                                "mer",    "mest", "aldri", "alltid", "igjen", "så",   "nå",    "jo",   "hei",
                                "ha",     "he",   "tusen", "litt",  "helt",  "bra",   "fint",  "godt", "stor",
                                "store",  "fort", "sakte", "kjære", "ok",    "okei",  "hallo"};
constexpr std::string_view kSingleMarkers[] = {"nei", "vent", "sorry", "altså", "unnskyld"};
constexpr std::string_view kClauseOpeners[] = {"som", "der", "hvor", "at", "slik", "så", "eller", "å"};
constexpr std::string_view kCopulas[] = {"er", "var", "blir", "ble", "være", "vært"};
constexpr std::string_view kVerbsAfterAltsa[] = {"må", "kan", "skal", "vil", "er", "blir", "har", "var",
                                   "ble", "hadde", "bør", "får", "gjør", "betyr", "kommer"};
constexpr std::string_view kSubjunctions[] = {"da", "når", "hvis", "om", "fordi", "at", "som", "mens", "enn"};
constexpr std::string_view kVerbsAfterDet[] = {"gjelder", "handler", "dreier", "koster", "betyr", "heter", "står"};
constexpr std::string_view kEndings[] = {"e", "en", "ene", "et", "a", "s", "ne", "ns", "es", "ers"};

// "ett" counts as a number here whatever is_number_like says of it.
bool is_numberish(std::string_view w) { return is_number_like(w) || w == "ett"; }
bool is_sound(std::string_view w) { return guard::is_filler_sound(w); }

bool has_sentence_end(std::string_view gap) { return gap.find_first_of(".!?\n") != std::string_view::npos; }

using Window = std::pair<std::size_t, std::size_t>;

// One check over one alignment.
class Judge {
public:
    explicit Judge(Alignment& a) : a_(a), w_(a.window.dictated_lower) {}

    // `nested` marks one part of a split range. Such a call leaves removal_start alone and skips
    // the reordered repeat and further splitting, so splitting goes one level deep.
    RemovalVerdict run(std::size_t start, std::size_t end, bool nested) {
        // Clamping makes any pair of positions usable. An empty range passes the next test, since
        // all of its no words are sounds.
        end = std::min(end, n());
        start = std::min(start, end);
        if (!nested) a_.window.removal_start = start;
        if (std::all_of(w_.begin() + start, w_.begin() + end, [](const auto& x) { return is_sound(x); }))
            return accept({RemovalKind::FillerSounds});
        bool all_skippable = true;
        for (std::size_t i = start; i < end; ++i) all_skippable = all_skippable && skippable(i);
        if (all_skippable) return accept({RemovalKind::OddWords});

        const auto windows = windows_of(start, end);
        bool meaning = false;
        // A window made up of filler accepts at once, even when an earlier window found a filler
        // word with meaning; the meaning counts against the removal after all windows have been
        // tried.
        for (const auto& win : windows) {
            const auto status = filler_status(win);
            if (status == Filler::filler) return accept({RemovalKind::FillerWords});
            meaning = meaning || status == Filler::meaning;
        }
        if (meaning) return reject("fyllord_med_mening");

        const WordList W = content_tokens({start, end});
        // Sounds and odd words are not counted, so the range itself may be longer than eight
        // words.
        if (W.size() > 8) return reject("omstart_for_lang");
        if (!nested && is_reordered_repeat(W, start)) return accept({RemovalKind::Repetition});

        // Keeps the first reason why a near match failed. It is more precise than what
        // classify_removed finds in the bare words and takes its place in the final rejection.
        std::optional<std::string_view> remembered;
        auto remember = [&](std::string_view r) {
            if (!remembered) remembered = r;
        };
        for (const auto& win : windows) {
            // A repetition verdict is final in both directions: a repeat judged deliberate rejects
            // the range without trying other windows or a split.
            if (auto v = repetition(win)) return *v;
            if (negated_correction(win)) return accept({RemovalKind::Correction});
            bool negation_seen = false;
            if (marked_correction(win, negation_seen)) return accept({RemovalKind::Correction});
            if (negation_seen) remember("negasjon");
            if (auto r = restart(win, remember)) return *r;
        }

        if (!nested && end - start > 1) {
            // The first cut with both parts accepted wins, and the kinds are joined. In "altså vi
            // vi drar" with "altså vi" dropped, neither word explains the whole range, but "altså"
            // passes as filler and the first "vi" as a repetition.
            for (std::size_t c = start + 1; c < end; ++c) {
                auto left = run(start, c, true);
                if (!left.ok) continue;
                auto right = run(c, end, true);
                if (!right.ok) continue;
                left.kinds.insert(left.kinds.end(), right.kinds.begin(), right.kinds.end());
                return left;
            }
        }
        return reject(remembered ? *remembered : classify_removed(W));
    }

private:
    enum class Filler { filler, meaning, mixed };

    static RemovalVerdict accept(std::vector<RemovalKind> kinds) { return {std::move(kinds), true, {}}; }
    static RemovalVerdict reject(std::string_view reason) { return {{}, false, reason}; }

    // Such words carry no content, and the checks below look straight through them.
    bool skippable(std::size_t i) const { return is_sound(w_[i]) || a_.window.odd_words.contains(i); }
    std::size_t n() const { return w_.size(); }

    // When the words at the edges repeat, dropping a shifted range leaves the same text. In "jeg
    // tror jeg drar", dropping "jeg tror" or "tror jeg" both leave "jeg drar", so both windows are
    // returned.
    std::vector<Window> windows_of(std::size_t start, std::size_t end) const {
        std::vector<Window> out{{start, end}};
        // An empty range would match itself at every shift and yield a window for each position.
        if (start == end) return out;
        for (std::size_t k = 0; start >= k + 1 && w_[start - 1 - k] == w_[end - 1 - k]; ++k)
            out.emplace_back(start - k - 1, end - k - 1);
        for (std::size_t k = 0; end + k < n() && w_[start + k] == w_[end + k]; ++k)
            out.emplace_back(start + k + 1, end + k + 1);
        return out;
    }

    WordList content_tokens(Window win) const {
        WordList out;
        for (std::size_t i = win.first; i < win.second; ++i)
            if (!skippable(i)) out.push_back(w_[i]);
        return out;
    }

    // The last kept pair before the top-level range.
    std::optional<std::pair<std::size_t, std::size_t>> anchor() const {
        // The pairs are in step order, so the last hit is the nearest. It is measured from the
        // top-level start, and both parts of a split therefore share one anchor.
        std::optional<std::pair<std::size_t, std::size_t>> out;
        for (const auto& m : a_.window.matched)
            if (m.first < a_.window.removal_start) out = m;
        return out;
    }

    // `filler` needs every word of the window to be filler, `meaning` is returned at the first
    // filler word that carries sense in its place, and `mixed` at the first word that is no filler
    // at all.
    Filler filler_status(Window win) const {
        const auto anc = anchor();
        const auto& pg = a_.window.polished_gaps;
        for (std::size_t i = win.first; i < win.second;) {
            const std::string& x = w_[i];
            if (skippable(i)) {
                ++i;
            } else if (x == "liksom") {
                // "på liksom" is a set phrase for pretending, so its "liksom" is no filler.
                if (i > 0 && w_[i - 1] == "på") return Filler::meaning;
                ++i;
            } else if (x == "altså") {
                // Before one of these verbs "altså" draws a conclusion, except in a question. The
                // first sentence end in the rewrite from the anchor onwards tells which it is; if
                // none is found, the word counts as having meaning.
                if (i + 1 < n() && in(kVerbsAfterAltsa, w_[i + 1])) {
                    std::optional<char> end_mark;
                    for (std::size_t j = anc ? anc->second : 0; j < pg.size() && !end_mark; ++j)
                        if (auto at = pg[j].find_first_of(".!?\n"); at != std::string::npos) end_mark = pg[j][at];
                    if (end_mark != '?') return Filler::meaning;
                }
                ++i;
            } else if (x == "på" && i + 2 < n() && w_[i + 1] == "en" && w_[i + 2] == "måte") {
                // The phrase must lie in the window as a whole; a part of it is not filler.
                if (i + 3 > win.second) return Filler::mixed;
                if (i + 3 < n()) {
                    const std::string& after = w_[i + 3];
                    // "på en måte som" opens a description of how something is done, so the phrase
                    // cannot go.
                    if (in(kClauseOpeners, after)) return Filler::meaning;
                    // Between a copula and a content word, as in "er på en måte ferdig", the
                    // phrase weakens the statement, and dropping it would make the claim stronger.
                    if (i > 0 && in(kCopulas, w_[i - 1]) && is_content_word(after)) return Filler::meaning;
                }
                i += 3;
                // When the phrase closes the window and the anchor's word ends a sentence or the
                // whole rewrite, the phrase stood last in its sentence and is treated as having
                // meaning.
                if (i == win.second && anc) {
                    const std::size_t j = anc->second;
                    if (j + 1 == a_.polished_words.size() || has_sentence_end(pg[j])) return Filler::meaning;
                }
            } else {
                return Filler::mixed;
            }
        }
        return Filler::filler;
    }

    // With "jeg har" right before the range and W holding "e", "har" and "jeg", the rest is the
    // same two words in another order, so this is a repeat. The "e" is required, and the same
    // words in the same order are left to repetition().
    bool is_reordered_repeat(const WordList& W, std::size_t start) const {
        if (std::find(W.begin(), W.end(), "e") == W.end()) return false;
        WordList rest;
        std::copy_if(W.begin(), W.end(), std::back_inserter(rest), [](const auto& x) { return x != "e"; });
        // Besides limiting the repeat to two or three words, this keeps the slice below from
        // starting before the first word.
        if (rest.size() < 2 || rest.size() > 3 || start < rest.size()) return false;
        WordList before(w_.begin() + (start - rest.size()), w_.begin() + start);
        if (before == rest) return false;
        std::sort(before.begin(), before.end());
        std::sort(rest.begin(), rest.end());
        return before == rest;
    }

    // Up to `count` words after index `from`, passing over what `pass` says.
    template <class Pass>
    WordList after(std::size_t from, std::size_t count, Pass pass) const {
        WordList out;
        for (std::size_t i = from; i < n() && out.size() < count; ++i)
            if (!pass(i)) out.push_back(w_[i]);
        return out;
    }
    template <class Pass>
    WordList before(std::size_t to, std::size_t count, Pass pass) const {
        WordList out;
        // The test comes before the decrement, so the unsigned index stops at 0 without wrapping.
        // Inserting at the front keeps the words in spoken order.
        for (std::size_t i = to; i-- > 0 && out.size() < count;)
            if (!pass(i)) out.insert(out.begin(), w_[i]);
        return out;
    }
    std::optional<std::string> next_word(std::size_t from) const {
        auto w = after(from, 1, [&](std::size_t i) { return skippable(i); });
        if (w.empty()) return std::nullopt;
        return w[0];
    }

    // No value means there is no repeat and other checks may go on; a rejection means there is
    // one, but it looks deliberate or is needed by the grammar.
    std::optional<RemovalVerdict> repetition(Window win) const {
        const WordList T = content_tokens(win);
        // The neighbours are collected without particles and sounds, so a stretch that begins or
        // ends with one could not match them anyway.
        if (T.empty() || T.size() > 8 || in(kParticles, T.front()) || is_sound(T.front()) ||
            in(kParticles, T.back()) || is_sound(T.back()))
            return std::nullopt;
        auto pass = [&](std::size_t i) { return skippable(i) || is_discourse_particle(w_[i]); };
        const WordList F = after(win.second, T.size(), pass);
        const WordList P = before(win.first, T.size(), pass);
        if (F != T && P != T) return std::nullopt;
        // Repeating several words in a row is accepted without the tests for emphasis and grammar
        // below, which concern single words.
        if (T.size() > 1) return accept({RemovalKind::Repetition});

        const std::string& w = T[0];
        // Finds the two copies: the dropped word, and its nearest twin before it or, failing that,
        // after it. The skip ends inside the window because T holds exactly one word that is not
        // skippable.
        std::size_t at = win.first;
        while (skippable(at)) ++at;
        std::size_t first = at, second = at;
        if (P == T) {
            first = 0;
            for (std::size_t i = at; i-- > 0;)
                if (w_[i] == w) {
                    first = i;
                    break;
                }
        } else {
            for (std::size_t i = at + 1; i < n(); ++i)
                if (w_[i] == w) {
                    second = i;
                    break;
                }
        }
        // Doubling one of these is taken as intended: "veldig veldig" is stronger than "veldig",
        // and a repeated number may be part of what was said.
        bool emphatic = in(kIntensifiers, w) || is_negation(w) || is_numberish(w);
        // A comma in any gap between the copies, as in "fin, fin dag", marks a content word as
        // repeated on purpose.
        if (!emphatic && is_content_word(w))
            for (std::size_t g = first; g < second && !emphatic; ++g)
                emphatic = a_.window.dictated_gaps[g].find(',') != std::string::npos;
        if (emphatic) return reject("gjentakelse_emfase");
        // Some doubles are correct Norwegian. In "det det gjelder" the second "det" is followed by
        // a verb from the list, so both words are needed and the removal is rejected.
        const bool grammatical =
            (in(kPron, w) && first > 0 && (in(kPrep, w_[first - 1]) || w_[first - 1] == "om" || w_[first - 1] == "for")) ||
            w == "der" || w == "her" || (first >= 1 && w_[first - 1] == "som") || (first >= 2 && w_[first - 2] == "som") ||
            ((w == "det" || w == "den" || w == "de") && second + 1 < n() && in(kVerbsAfterDet, w_[second + 1]));
        if (grammatical) return reject("gjentakelse_grammatikk");
        return accept({RemovalKind::Repetition});
    }

    // An empty stretch counts as a marker run, which lets negated_correction match without any
    // marker word.
    static bool is_marker_run(const WordList& words, std::size_t from, std::size_t to) {
        const std::size_t len = to - from;
        if (len == 0) return true;
        if (len == 1) return in(kSingleMarkers, words[from]);
        if (len == 2)
            return (words[from] == "jeg" && words[from + 1] == "mener") ||
                   (words[from] == "nei" && words[from + 1] == "vent");
        return false;
    }

    // Matches a phrase that is taken back and replaced: of "på mandag ikke på mandag men på
    // tirsdag" the part up to "men" may go. A marker may stand before the negation, as in "mandag
    // nei ikke mandag men".
    bool negated_correction(Window win) {
        // Content tokens with their dictated indices.
        std::vector<std::size_t> idx;
        for (std::size_t i = win.first; i < win.second; ++i)
            if (!skippable(i)) idx.push_back(i);
        WordList C;
        for (auto i : idx) C.push_back(w_[i]);
        if (C.size() <= 3 || C.back() != "men") return false;
        const auto ikke = std::find(C.begin(), C.end(), "ikke");
        if (ikke == C.end()) return false;
        const std::size_t i = ikke - C.begin();
        const std::size_t last = C.size() - 1;
        if (i >= last) return false;
        // The number of words between "ikke" and "men". They must repeat the opening words, so
        // there can be no more of them than there are words before "ikke".
        const std::size_t nn = last - i - 1;
        if (nn < 1 || nn > 3 || nn > i) return false;
        if (!std::equal(C.begin(), C.begin() + nn, C.begin() + i + 1)) return false;
        // A further negation or "men" inside the repeated words would make it unclear what is
        // being taken back.
        for (std::size_t k = i + 1; k < last; ++k)
            if (is_negation(C[k]) || C[k] == "men") return false;
        if (!is_marker_run(C, nn, i)) return false;
        const auto following = next_word(win.second);
        if (!following) return false;
        // The replacement has to be of the same class as the first or last repeated word. In the
        // example "på" follows "men" and matches the "på" that was taken back.
        const auto cls = word_class(*following);
        if (cls != word_class(C[i + 1]) && cls != word_class(C[last - 1])) return false;
        // This "ikke" disappears with the phrase it denies. Its dictated index is noted through
        // idx, because positions in C leave out the skippable words.
        a_.window.removed_negations.insert(idx[i]);
        return true;
    }

    bool marked_correction(Window win, bool& negation_seen) const {
        const WordList M = content_tokens(win);
        std::size_t marker = 0;
        // The two-word markers come first: "nei vent" also ends in the single marker "vent", which
        // would leave "nei" among the words being corrected.
        if (M.size() >= 2 && is_marker_run(M, M.size() - 2, M.size())) marker = 2;
        else if (!M.empty() && in(kSingleMarkers, M.back())) marker = 1;
        if (marker == 0) return false;
        const std::size_t before_marker = M.size() - marker;
        if (before_marker < 1 || before_marker > 8) return false;
        // Withdrawn words with a negation are not accepted on the strength of a marker; the flag
        // lets the caller report that as the reason.
        for (std::size_t k = 0; k < before_marker; ++k)
            if (is_negation(M[k])) {
                negation_seen = true;
                return false;
            }
        const auto following = next_word(win.second);
        if (!following) return false;
        // "jeg mener" and "nei vent" are clear enough alone. A single marker also needs a
        // following word of a fitting class: in "mandag nei tirsdag" both days are content words.
        if (marker == 2) return true;
        const auto cls = word_class(*following);
        return cls == word_class(M.front()) || cls == word_class(M[before_marker - 1]);
    }

    // Accepts a start that was broken off and begun anew. With "jeg har" dropped before "jeg
    // hadde", the first words are equal and the second ones are both auxiliaries, so it is a
    // restart.
    template <class Remember>
    std::optional<RemovalVerdict> restart(Window win, Remember& remember) const {
        WordList C;
        for (auto& x : content_tokens(win))
            if (x != "liksom") C.push_back(x);
        // Broken-off forms of "eller" at the end are ignored as long as another word remains.
        if (C.size() >= 2 && in({"el", "ell", "elle"}, C.back())) C.pop_back();
        if (C.size() > 6) return std::nullopt;
        WordList F = after(win.second, C.size() + 4, [&](std::size_t i) { return skippable(i) || w_[i] == "liksom"; });
        if (F.empty()) return std::nullopt;
        // Losing a negation or a number could change the meaning, so neither passes as a restart.
        // The reason is kept, but other windows and a split may still accept the range.
        if (std::any_of(C.begin(), C.end(), [](const auto& x) { return is_negation(x); })) {
            remember("negasjon");
            return std::nullopt;
        }
        if (std::any_of(C.begin(), C.end(), [](const auto& x) { return is_numberish(x); })) {
            remember("tall");
            return std::nullopt;
        }
        if (C.empty()) return std::nullopt;
        // A conjunction after the first word suggests a finished, joined phrase; at the very front
        // it is allowed, since a restart can begin with "og".
        for (std::size_t k = 1; k < C.size(); ++k)
            if (in({"og", "men", "samt", "eller"}, C[k])) return std::nullopt;
        if (in(kSubjunctions, C.back())) return std::nullopt;
        // The same words said again are a repetition, which has its own check with its own
        // exceptions.
        if (F.size() >= C.size() && std::equal(C.begin(), C.end(), F.begin())) return std::nullopt;
        if (content_word_lost(C, F)) return std::nullopt;
        // One sign is enough: a content word that returns among the next three words, two equal
        // opening words, a first word that is a variant of the new one, or an equal first word
        // followed by words of one class.
        bool restart = false;
        for (const auto& x : C)
            if (is_content_word(x))
                for (std::size_t k = 0; k < std::min<std::size_t>(3, F.size()); ++k) restart = restart || x == F[k];
        restart = restart || (C.size() >= 2 && F.size() >= 2 && C[0] == F[0] && C[1] == F[1]);
        restart = restart || (is_content_word(C[0]) && is_close_variant(C[0], F[0]));
        restart = restart ||
                  (C[0] == F[0] && C.size() >= 2 && F.size() >= 2 && word_class(C[1]) == word_class(F[1]));
        if (!restart) return std::nullopt;
        return accept({RemovalKind::Restart});
    }

    // Function words may vanish, but each content word must turn up somewhere in F or have a close
    // variant at the same position. The short forms "evt" and "ca" count as kept when their long
    // forms follow.
    static bool content_word_lost(const WordList& C, const WordList& F) {
        auto has = [&](std::string_view x) { return std::find(F.begin(), F.end(), x) != F.end(); };
        for (std::size_t p = 0; p < C.size(); ++p) {
            const std::string& x = C[p];
            if (!is_content_word(x)) continue;
            if (has(x) || (x == "evt" && has("eventuelt")) || (x == "ca" && has("cirka"))) continue;
            if (p < F.size() && is_close_variant(x, F[p])) continue;
            return true;
        }
        return false;
    }

    Alignment& a_;
    // Refers into the alignment's window, so that word list must not be changed or moved while a
    // Judge is at work.
    const WordList& w_;
};

}  // namespace

// Changes `a` even when the answer is a rejection, as removal_start is set by every call that is
// not nested. A nested call relies on the value left by an earlier top-level one.
RemovalVerdict judge_removal(Alignment& a, std::size_t start, std::size_t end, bool nested) {
    return Judge(a).run(start, end, nested);
}

// The order sets the priority when several apply: "ikke" together with "to" gives "negasjon". A
// lone "nei" is no negation here and gives "merke_uten_rettelse".
std::string_view classify_removed(const WordList& words) {
    auto any = [&](auto pred) { return std::any_of(words.begin(), words.end(), pred); };
    if (any([](const auto& x) { return is_negation(x); })) return "negasjon";
    if (any([](const auto& x) { return is_numberish(x); })) return "tall";
    if (any([](const auto& x) { return in(kSingleMarkers, x); })) return "merke_uten_rettelse";
    return "ord_fjernet";
}

// Narrower than the list in is_protected_word: "nei", "intet" and "verken" are missing here, and
// "nei" acts as a correction marker instead.
bool is_negation(std::string_view w) { return in({"ikke", "ikkje", "aldri", "ingen", "ingenting"}, w); }

bool is_function_word(std::string_view w) {
    return in(kAux, w) || in(kPron, w) || in(kDet, w) || in(kKonj, w) || in(kPrep, w) || in(kAdv, w);
}

// Content is whatever no list knows, so an unfamiliar or misspelt word counts as content and is
// harder to drop.
bool is_content_word(std::string_view w) { return !is_function_word(w) && !is_sound(w) && !is_negation(w); }

bool is_discourse_particle(std::string_view w) { return is_sound(w) || in(kParticles, w); }

// Numbers are tested before the lists. "innhold" takes all the rest, so two unrelated words such
// as "mandag" and "bil" share a class, and equal classes are weak evidence on their own.
std::string_view word_class(std::string_view w) {
    if (is_numberish(w)) return "num";
    if (in(kAux, w)) return "aux";
    if (in(kPron, w)) return "pron";
    if (in(kDet, w)) return "det";
    if (in(kKonj, w)) return "konj";
    if (in(kPrep, w)) return "prep";
    if (in(kAdv, w)) return "adv";
    return "innhold";
}

// Not symmetric: `a` is the dropped word and `b` the one kept in its place.
bool is_close_variant(std::string_view a, std::string_view b) {
    if (is_function_word(a) || is_numberish(a) || is_negation(a) || is_numberish(b)) return false;
    const auto ca = sorvi_text::chars_of(a), cb = sorvi_text::chars_of(b);
    if (ca.size() < cb.size()) {
        // A word broken off in the middle is a variant of the full one, as "eve" is of
        // "eventuelt". If the rest is a mere ending, as in "bil" and "bilen", they are two
        // inflected forms and do not count.
        if (b.starts_with(a)) return !in(kEndings, b.substr(a.size()));
        std::size_t common = 0;
        while (common < ca.size() && ca[common] == cb[common]) ++common;
        // At least four shared characters, and 60 percent of `a`: "planla" and "planlegger" share
        // five, and 5 is above 0.6 * 6 = 3.6.
        return common > 3 && static_cast<double>(common) >= 0.6 * static_cast<double>(ca.size());
    }
    // The part before the first hyphen is enough, so a dropped "helse-" matches a following
    // "helse".
    if (const auto hyphen = a.find('-'); hyphen != std::string_view::npos && b == a.substr(0, hyphen)) return true;
    return sounds_alike(a, b);
}

}  // namespace polish::helhet::vakt2
