/*
 * Puts dictionary words into their written form where a text holds them misheard, spelled out or
 * misspelled. Dictionary::apply passes the text through the stages in order, and each returns a
 * new string, so byte spans hold only for the text of the stage that found them. The spoken rules
 * write numbered placeholders and restore them at the end; the other stages gather replacements
 * and let rebuild write them. The stages that guess by sound or spelling ask blocked_by_context
 * before they change a word. The NearIndex they share is only read, and its lists are tried in
 * order.
 */
#include <algorithm>
#include <array>

#include "../text_util.h"
#include "sorvi_text/dict.h"
#include "sorvi_text/homonym.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::dict {
namespace {

const LazyPattern LETTER_RUN(R"([\p{L}]+)");
const LazyPattern HYPHENATED_WORD(R"([\p{L}]+(?:-[\p{L}]+)+)");

constexpr std::array<std::string_view, 26> HYPHEN_SUFFIX_WORDS = {
    "app",      "appen",     "appene",   "apper",   "apps",     "beta",          "betaen",
    "versjonen", "versjon",  "prosjektet", "prosjekt", "teamet", "repoet",        "repo",
    "kontoen",  "nettsiden", "ordlisten", "innstillingene", "oppdateringen", "bygget", "modellen",
    "boten",    "funksjonen", "ikonet",   "vinduet", "menyen"};
// These may follow a name after a space as well as a hyphen; the other words in
// HYPHEN_SUFFIX_WORDS need the hyphen.
constexpr std::array<std::string_view, 4> JOINED_APP_WORDS = {"appen", "apper", "appene", "apps"};
constexpr std::array<std::string_view, 41> FUNCTION_WORDS = {
    "om",  "i",   "på",   "og",   "med",  "for",  "til",  "av",   "er",    "var", "har",
    "kan", "vil", "skal", "må",   "eller", "men", "som",  "at",   "hvis",  "når", "fra",
    "ved", "etter", "før", "hos", "under", "over", "mot", "uten", "blir",  "ble", "hadde",
    "sa",  "la",  "også", "ikke", "da",   "så",   "nå",   "i"};
constexpr std::array<std::string_view, 10> INFLECTION_REMAINDERS = {"",   "a",   "e",   "s",   "en",
                                                                    "et", "er",  "ens", "ets", "ene"};
constexpr std::array<std::string_view, 9> COMPOUND_REMAINDERS = {"", "e", "s", "en", "et", "er", "ens", "ets", "ene"};

struct Span {
    std::size_t start, end;
};

struct Replacement {
    Span span;
    std::string text;
};

// The text with each replacement written over its span (in order, apart).
std::string rebuild(std::string_view text, const std::vector<Replacement>& reps) {
    if (reps.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    // Everything before this offset is already in `out`. A span that starts before it would make
    // the unsigned length below wrap and copy the rest of the text, so callers must add spans left
    // to right without overlap.
    std::size_t copied = 0;
    for (const auto& r : reps) {
        out.append(text.substr(copied, r.span.start - copied));
        out += r.text;
        copied = r.span.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<Span> letter_runs(std::string_view text) {
    std::vector<Span> out;
    for (const auto& m : LETTER_RUN->find_all(text)) out.push_back({m.start(), m.end()});
    return out;
}

std::string_view at(std::string_view text, Span s) { return text.substr(s.start, s.end - s.start); }

// Tests lower-case letters, so callers pass a word already lowered. One «c» or «th» anywhere is
// enough.
bool looks_foreign(std::string_view w) {
    if (w.find_first_of("cqwxz") != std::string_view::npos) return true;
    for (const auto pair : {"aa", "ph", "th", "ck", "ch", "dt", "gh"})
        if (w.find(pair) != std::string_view::npos) return true;
    return false;
}

bool touches(std::string_view text, Span s) { return tokens::touches_word(text, s.start, s.end); }

// Stage 1: a name heard as the adjective it sounds like.
std::string homonym_names(std::string_view text, const NearIndex& ix) {
    if (ix.homonyms.empty()) return std::string(text);
    const std::string lower = to_lower(text);
    if (std::none_of(ix.homonyms.begin(), ix.homonyms.end(),
                     [&](const WordPair& p) { return lower.find(p.key) != std::string::npos; }))
        return std::string(text);
    const auto spans = letter_runs(text);
    std::vector<homonym::WordSpan> words;
    for (const auto& s : spans) words.push_back({s.start, s.end});
    std::vector<Replacement> reps;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::string w = to_lower(at(text, spans[i]));
        const WordPair* pair = nullptr;
        bool plural = false;
        for (const auto& p : ix.homonyms) {
            if (p.key == w) {
                pair = &p;
                break;
            }
            if (w.ends_with('s') && std::string_view(w).substr(0, w.size() - 1) == p.key) {
                pair = &p;
                plural = true;
                break;
            }
        }
        if (!pair || touches(text, spans[i])) continue;
        // A following app word settles that the name is meant, so is_name_use is not asked. Both
        // words become one hyphenated word; a plural s on the name is dropped and the second word
        // keeps its case. The extra step of i keeps that second word from being replaced again,
        // which would overlap.
        if (i + 1 < spans.size()) {
            const std::string_view between = text.substr(spans[i].end, spans[i + 1].start - spans[i].end);
            const std::string next = to_lower(at(text, spans[i + 1]));
            if ((between == " " && detail::contains(JOINED_APP_WORDS, next)) ||
                (between == "-" && detail::contains(HYPHEN_SUFFIX_WORDS, next))) {
                reps.push_back({{spans[i].start, spans[i + 1].end}, pair->written + "-" + std::string(at(text, spans[i + 1]))});
                ++i;
                continue;
            }
        }
        if (!plural && !homonym::is_name_use({text, words, i, ix})) continue;
        reps.push_back({spans[i], pair->written + (plural ? "s" : "")});
    }
    return rebuild(text, reps);
}

// Stages 2 and 3: every rule's matches are written as placeholders first, so
// that no later rule matches inside an earlier replacement, then put back.
// Only the placeholders written here are restored: a text that already holds
// U+0002 sequences keeps them as they were.
std::string spoken_forms(std::string_view input, const NearIndex& ix) {
    if (ix.rules.empty()) return std::string(input);
    // Needles are looked up in the original input, since placeholders may already cover parts of
    // `text`. A hit only means that the pattern is worth running.
    const std::string lower = to_lower(input);
    std::string text(input);
    std::vector<std::string> stored;
    std::vector<Span> holes;  // the placeholders in `text`, in order
    for (const auto& rule : ix.rules) {
        if (lower.find(rule.needle) == std::string::npos) continue;
        const auto matches = rule.pattern->find_all(text);
        if (matches.empty()) continue;
        std::string next;
        std::vector<Span> next_holes;
        std::size_t copied = 0, h = 0;
        // Copies unmatched text up to `pos` and moves the holes in it by the change in length so
        // far. If nine bytes became the three-byte placeholder for number 0, later holes shift by
        // -6. Matches that overlap a hole are skipped, so no hole is split between two copies.
        const auto copy_to = [&](std::size_t pos) {
            const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(next.size()) - static_cast<std::ptrdiff_t>(copied);
            for (; h < holes.size() && holes[h].end <= pos; ++h)
                next_holes.push_back({static_cast<std::size_t>(static_cast<std::ptrdiff_t>(holes[h].start) + shift),
                                      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(holes[h].end) + shift)});
            next.append(text, copied, pos - copied);
            copied = pos;
        };
        for (const auto& m : matches) {
            const Span s{m.start(), m.end()};
            const bool in_hole = std::any_of(holes.begin(), holes.end(),
                                             [&](const Span& p) { return s.start < p.end && p.start < s.end; });
            if (in_hole || touches(text, s)) continue;
            if (!rule.from_written && in_skip_context(text, s.start, s.end)) continue;
            const std::string ending = m.size() > 1 && m.matched(1) ? to_lower(m[1]) : std::string();
            std::string written = rule.written;
            // A capital in the matched text carries over: with «app» as the written form, a match
            // «Applikasjon» gives «App». The empty test must come before decode_at reads the first
            // character.
            if (rule.kind == DictKind::Erstatt && !rule.from_written && starts_with_upper(m[0]) &&
                !written.empty() && is_lowercase(decode_at(written, 0).cp))
                written = tokens::capitalize_first(written);
            // The text before the match must be copied first, so that hole_start is the
            // placeholder's offset in `next`. Moving `copied` past the match then leaves the
            // matched text out.
            copy_to(s.start);
            const std::size_t hole_start = next.size();
            next += '\x02';
            next += std::to_string(stored.size());
            next += '\x02';
            next_holes.push_back({hole_start, next.size()});
            stored.push_back(written + ending);
            copied = s.end;
        }
        copy_to(text.size());
        text = std::move(next);
        holes = std::move(next_holes);
    }
    if (stored.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // Holes are in text order, numbers in storing order: if one rule stored 0 late in the text and
    // the next stored 1 before it, this loop meets 1 first. The number is therefore read from
    // between the two marker bytes, not counted.
    for (std::size_t k = 0; k < holes.size(); ++k) {
        out.append(text, copied, holes[k].start - copied);
        const std::string_view digits = std::string_view(text).substr(holes[k].start + 1, holes[k].end - holes[k].start - 2);
        out += stored[static_cast<std::size_t>(std::stoull(std::string(digits)))];
        copied = holes[k].end;
    }
    out.append(text, copied);
    return out;
}

// Stage 4: «chat-g-p-t-en» gives «ChatGPTen».
std::string hyphenated_compounds(std::string_view text, const NearIndex& ix) {
    if (ix.compounds.empty() || text.find('-') == std::string_view::npos) return std::string(text);
    std::vector<Replacement> reps;
    for (const auto& m : HYPHENATED_WORD->find_all(text)) {
        const Span s{m.start(), m.end()};
        if (touches(text, s)) continue;
        std::string joined(m[0]);
        std::erase(joined, '-');
        joined = to_lower(joined);
        // «chat-g-p-t-en» is joined to «chatgpten»; the key «chatgpt» leaves «en», an allowed
        // ending. After a remainder such as «a» the search goes on with the next compound, and a
        // word that fits none stays as it was.
        for (const auto& p : ix.compounds) {
            if (!joined.starts_with(p.key)) continue;
            const std::string_view rest = std::string_view(joined).substr(p.key.size());
            if (!detail::contains(COMPOUND_REMAINDERS, rest)) continue;
            reps.push_back({s, p.written + std::string(rest)});
            break;
        }
    }
    return rebuild(text, reps);
}

// A capital at the start of the text or after one of these signs may come from its position, so it
// is no evidence of a name.
bool capitalised_inside(std::string_view text, Span s) {
    if (!starts_with_upper(at(text, s)) || s.start == 0) return false;
    const char32_t before = detail::char_before(text, s.start);
    return std::u32string_view(U"\n!\"-.:?«").find(before) == std::u32string_view::npos;
}

// `w` must be lower case. An entry the word already starts with is passed over, so that an
// inflected correct word is not cut back to its base form; a later entry may still match.
std::optional<std::string> sound_match(const std::string& w, const NearIndex& ix) {
    const std::string k = near::sound_key(w);
    for (const auto& item : ix.near_words) {
        if (w.starts_with(item.target)) continue;
        if (k == item.sound_key) return item.written;
        if (w.ends_with('s') && k == item.sound_key + "s") return item.written + "s";
    }
    return std::nullopt;
}

// Gives up on known words, on the common surname endings -sen and -son, and on a dictionary word
// with an ordinary ending. That last test covers the whole list before any comparison, so a form
// of one entry is not taken for a misspelling of another.
std::optional<std::string> spelling_match(const std::string& w, const NearIndex& ix) {
    if (near::is_known_word(w) || w.ends_with("sen") || w.ends_with("son")) return std::nullopt;
    for (const auto& item : ix.near_words)
        if (w.starts_with(item.target) &&
            detail::contains(INFLECTION_REMAINDERS, std::string_view(w).substr(item.target.size())))
            return std::nullopt;
    const auto cv = chars_of(w);
    const std::u32string c(cv.begin(), cv.end());
    if (c.size() < 5) return std::nullopt;
    std::optional<std::u32string> stem;
    // The stem lets a misspelled s form match. With the target «ordbok», «ordbuks» is two edits
    // away, but its stem «ordbuk» is one, which gives the written form plus s.
    if (c.size() >= 6 && c.back() == U's') stem = c.substr(0, c.size() - 1);
    const auto close = [](const std::u32string& a, const std::u32string& t) {
        return t.size() >= 5 && a.front() == t.front() && (a == t || one_edit_apart(a, t));
    };
    for (const auto& item : ix.near_words) {
        const std::u32string& t = item.target_chars;
        if (close(c, t)) return item.written;
        if (stem && stem->size() >= 5 && close(*stem, t)) return item.written + "s";
    }
    return std::nullopt;
}

// Stage 5: single words that sound like, or are one edit from, a dictionary word.
std::string near_words(std::string_view text, const NearIndex& ix) {
    if (ix.near_words.empty()) return std::string(text);
    std::vector<Replacement> reps;
    for (const auto& s : letter_runs(text)) {
        const std::string_view word = at(text, s);
        if (char_count(word) < 4 || touches(text, s)) continue;
        const bool inside = capitalised_inside(text, s);
        const std::string w = to_lower(word);
        // With a capital inside a sentence, four letters are enough. Without one the word needs
        // six letters and a foreign look, and then only its sound is tried, not its spelling.
        if (!inside && !(char_count(w) >= 6 && looks_foreign(w))) continue;
        if (std::any_of(ix.near_words.begin(), ix.near_words.end(), [&](const NearWord& n) { return n.target == w; }))
            continue;
        auto replacement = sound_match(w, ix);
        if (!replacement && inside) replacement = spelling_match(w, ix);
        if (replacement && !blocked_by_context(text, s.start, s.end, *replacement))
            reps.push_back({s, std::move(*replacement)});
    }
    return rebuild(text, reps);
}

bool same_ignoring_ascii_case(std::string_view spanned, std::string_view replacement) {
    return spanned.size() == replacement.size() && detail::equal_ascii_nocase(spanned, replacement);
}

// Stage 6: runs of up to four words that together sound like a dictionary
// word, and two words that belong together.
std::string near_runs(std::string_view text, const NearIndex& ix) {
    if (ix.near_candidates.empty() && ix.sound_patterns.empty()) return std::string(text);
    const auto spans = letter_runs(text);
    std::vector<std::string> lw;
    lw.reserve(spans.size());
    for (const auto& s : spans) lw.push_back(to_lower(at(text, s)));
    const auto gap = [&](std::size_t j) { return text.substr(spans[j].end, spans[j + 1].start - spans[j].end); };
    std::vector<Replacement> reps;
    // A replacement moves i past the words it used, so spans stay in order and apart, as rebuild
    // needs. A rejected window falls through to the two-word test and then to the single word.
    for (std::size_t i = 0; i < spans.size();) {
        const bool known = near::is_known_word(lw[i]);
        if (!ix.sound_patterns.empty()) {
            bool all_known = true;
            std::string joined;
            std::optional<std::pair<std::size_t, std::string>> found;  // window size, replacement
            // Windows grow from one word to four, and the first that matches wins. «chat g p t» is
            // joined step by step to «chat», «chatg», «chatgp» and «chatgpt»; the first two have
            // under six letters and are not tested. A gap other than one space or hyphen ends the
            // growth, so no window crosses a comma.
            for (std::size_t k = 1; k <= 4 && i + k - 1 < spans.size(); ++k) {
                const std::size_t j = i + k - 1;
                if (k > 1 && gap(j - 1) != " " && gap(j - 1) != "-") break;
                joined += lw[j];
                all_known = all_known && near::is_known_word(lw[j]);
                if (all_known || near::is_known_word(joined) || char_count(joined) < 6) continue;
                for (const auto& sp : ix.sound_patterns) {
                    const Pattern& p = k <= 2 ? *sp.short_pattern : *sp.long_pattern;
                    if (p.is_match(joined)) {
                        found.emplace(k, sp.written);
                        break;
                    }
                    if (joined.ends_with('s') && p.is_match(std::string_view(joined).substr(0, joined.size() - 1))) {
                        found.emplace(k, sp.written + "s");
                        break;
                    }
                }
                if (found) break;
            }
            if (found) {
                auto& [k, replacement] = *found;
                const Span s{spans[i].start, spans[i + k - 1].end};
                // An s added above stays only if a word outside FUNCTION_WORDS follows, with
                // nothing but spaces or quotes between. Before «er», a comma, a digit or the end
                // of the text it is dropped. A replacement equal to some written form is exempt,
                // so that a name's own s is not cut.
                if (replacement.ends_with('s') &&
                    std::none_of(ix.sound_patterns.begin(), ix.sound_patterns.end(),
                                 [&](const SoundPattern& sp) { return sp.written == replacement; })) {
                    std::size_t pos = s.end;
                    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '"')) ++pos;
                    const auto next = LETTER_RUN->find(text, pos);
                    if (!next || next->start() != pos || detail::contains(FUNCTION_WORDS, to_lower((*next)[0])))
                        replacement.pop_back();
                }
                if (!same_ignoring_ascii_case(at(text, s), replacement) && !touches(text, s) &&
                    !blocked_by_context(text, s.start, s.end, replacement)) {
                    reps.push_back({s, std::move(replacement)});
                    i += k;
                    continue;
                }
            }
        }
        // At least one of the two words must be unknown, and so must the glued result; otherwise
        // two ordinary words, or a real compound written apart, could turn into a name.
        if (i + 1 < spans.size() && gap(i) == " " && !(known && near::is_known_word(lw[i + 1])) &&
            char_count(lw[i]) >= 3 && char_count(lw[i + 1]) >= 3) {
            const std::string glued = lw[i] + lw[i + 1];
            if (!near::is_known_word(glued)) {
                const Span s{spans[i].start, spans[i + 1].end};
                if (auto c = near::find_near_candidate(ix.near_candidates, glued, true);
                    c && !touches(text, s) && !blocked_by_context(text, s.start, s.end, *c)) {
                    reps.push_back({s, std::move(*c)});
                    i += 2;
                    continue;
                }
            }
        }
        if (!known && char_count(lw[i]) >= 5) {
            const Span s = spans[i];
            if (auto c = near::find_near_candidate(ix.near_candidates, lw[i], false);
                c && !same_ignoring_ascii_case(at(text, s), *c) && !touches(text, s) &&
                !blocked_by_context(text, s.start, s.end, *c))
                reps.push_back({s, std::move(*c)});
        }
        ++i;
    }
    return rebuild(text, reps);
}

}  // namespace

// The rules come before the guesses by sound and spelling, which then work on what is left. Names
// the rules wrote are also in the text that blocked_by_context searches.
std::string Dictionary::apply(std::string_view text) const {
    if (text.empty()) return {};
    std::string t = homonym_names(text, index_);
    t = spoken_forms(t, index_);
    t = hyphenated_compounds(t, index_);
    t = near_words(t, index_);
    return near_runs(t, index_);
}

// Tells whether the surroundings speak of the form itself: «ikke» or «ikkje» right before it, or
// «med» and a lone letter after it. « med k.» counts; « med kake» does not, since a second letter
// follows, nor does a text that ends after « med ».
bool in_skip_context(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t from = start;
    for (int n = 0; n < 8 && from > 0; ++n) from = prev_char_start(text, from);
    const std::string before = to_lower(text.substr(from, start - from));
    if (before.ends_with("ikke ") || before.ends_with("ikkje ")) return true;
    const std::string_view after = text.substr(end);
    if (after.size() < 5 || to_lower(after.substr(0, 5)) != " med ") return false;
    if (after.size() <= 5) return false;
    const auto letter = decode_at(after, 5);
    if (!is_letter(letter.cp)) return false;
    const std::size_t next = 5 + letter.len;
    return next >= after.size() || !is_letter(decode_at(after, next).cp);
}

// The context alone does not block: the written form must also occur in the text. In «Sorvi, ikke
// sorvy» the second word is kept, because changing it to «Sorvi» would undo the contrast. For
// «Sorvis» as the written form, «sorvi» in the text blocks too.
bool blocked_by_context(std::string_view text, std::size_t start, std::size_t end, std::string_view written) {
    if (!in_skip_context(text, start, end)) return false;
    const std::string lower = to_lower(text);
    const std::string w = to_lower(written);
    if (lower.find(w) != std::string::npos) return true;
    return w.ends_with('s') && lower.find(std::string_view(w).substr(0, w.size() - 1)) != std::string::npos;
}

}  // namespace sorvi_text::dict

namespace sorvi_text::near {

// Returns the first candidate that fits by sound key or, from four consonants up, by consonants.
// Both tests run on one candidate before the next is tried, so an earlier consonant match beats a
// later match by sound. With fewer consonants the key alone decides, and the word needs six
// letters.
std::optional<std::string> find_near_candidate(std::span<const dict::NearCandidate> candidates, std::string_view word,
                                               bool glued) {
    const std::size_t n = char_count(word);
    const std::string key = extended_sound_key(word);
    const std::u32string cons = consonant_skeleton(word);
    const bool sv = starts_with_vowel(word);
    const auto key_match = [&](const dict::NearCandidate& c) -> std::optional<std::string> {
        if (key == c.key) return c.written;
        if (key.ends_with('s') && (c.key.empty() || !c.key.ends_with('s')) && key == c.key + "s") return c.written + "s";
        return std::nullopt;
    };
    if (cons.size() >= 4) {
        std::optional<std::u32string> vowels;
        for (const auto& c : candidates) {
            if (n > 5)
                if (auto r = key_match(c)) return r;
            if (!c.spelling || c.consonants.size() < 4 || cons.front() != c.consonants.front()) continue;
            // A glued pair must look foreign, but its vowels are not compared. A single word must
            // agree on whether it starts with a vowel and on the length of the vowel pattern; with
            // four consonants no vowel may differ, with more one may.
            if (glued) {
                if (!dict::looks_foreign(word)) continue;
            } else {
                if (sv != c.starts_with_vowel) continue;
                if (!vowels) vowels = vowel_pattern(word);
                if (vowels->size() != c.vowels.size()) continue;
                std::size_t diff = 0;
                for (std::size_t k = 0; k < vowels->size(); ++k) diff += (*vowels)[k] != c.vowels[k];
                if (diff > (cons.size() == 4 ? 0u : 1u)) continue;
            }
            // One edit is allowed only when the word has eight letters and the candidate seven
            // consonants. Shorter ones must agree exactly, as one edit is a larger share of them.
            const bool short_cmp = n < 8 || c.consonants.size() < 7;
            const auto close = [&](const std::u32string& a) {
                return a == c.consonants || (!short_cmp && dict::one_edit_apart(a, c.consonants));
            };
            if (close(cons)) return c.written;
            // A final s the candidate lacks is set aside before comparing: the consonants «krpts»
            // fit «krpt» and give the written form plus s.
            if (cons.back() == U's' && c.consonants.back() != U's' && close(cons.substr(0, cons.size() - 1)))
                return c.written + "s";
        }
        return std::nullopt;
    }
    if (n >= 6)
        for (const auto& c : candidates)
            if (auto r = key_match(c)) return r;
    return std::nullopt;
}

}  // namespace sorvi_text::near
