/*
 * Builds an index of compiled patterns and word lists from the user's dictionary entries. The
 * constructor merges the user's list with the standard one, and build_index then walks the merged
 * list three times: for rules and word lists, for matching by sound, and for names that differ
 * from an ordinary word by a final g. Text snippets become exact rules at once, while other
 * phrases are collected first, sorted longest first and then compiled. The helpers in the
 * anonymous namespace derive spoken forms and pattern text from the way a word is written.
 * Disabled and blank entries are skipped by build_index.
 */
#include <algorithm>
#include <array>

#include "../text_util.h"
#include "sorvi_text/dict.h"
#include "sorvi_text/near.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::dict {
namespace {

// An entry of kind Ord whose written form, in lower case, equals one of these gets no rule for
// that form. Its spoken forms still get theirs.
constexpr std::array<std::string_view, 29> kStopWords = {
    "det", "de", "den", "dem", "og",  "i",   "på",    "en",  "et",   "ei",  "er",  "som", "at",  "til", "med",
    "for", "av", "om",  "så",  "men", "eller", "jeg", "du", "vi", "han", "hun", "dere", "seg", "meg"};

// Unused slots in `sounds` are empty views, which letter_group skips. The row for g fills all 14,
// so a longer row needs a larger array.
struct Letter {
    std::string_view name;
    std::array<std::string_view, 14> sounds;
};

// Letter names (a capital inside a glued name is spelled with them) and the
// sounds of each letter a to z.
constexpr std::array<Letter, 26> kLetters = {{
    {"ei", {"ei", "e", "a"}},
    {"bi", {"bi", "be", "by", "pi", "pe"}},
    {"si", {"si", "se", "sy", "k"}},
    {"di", {"di", "de", "dy", "ti", "te"}},
    {"i", {"i", "e", "y"}},
    {"eff", {"eff", "ef", "f"}},
    {"ji", {"dsji", "dsje", "dsj", "dsy", "ji", "je", "jy", "ge", "gi", "gje", "gy", "i", "y", "j"}},
    {"eitsj", {"eitsj", "eitsch", "ho", "ha", "ach"}},
    {"ai", {"ai", "aj", "i"}},
    {"jei", {"jei", "je", "dsjei"}},
    {"kei", {"kei", "ke", "kå", "ka"}},
    {"el", {"el", "ell"}},
    {"em", {"em", "emm"}},
    {"en", {"en", "enn"}},
    {"o", {"o", "å", "ou"}},
    {"pi", {"pi", "pe", "py", "bi", "be", "by", "pp", "p"}},
    {"kju", {"kju", "kyu", "kv"}},
    {"ar", {"ar", "er"}},
    {"es", {"es", "ess"}},
    {"ti", {"ti", "te", "ty", "di", "de", "dy", "tre", "tt"}},
    {"ju", {"ju", "yu", "u"}},
    {"vi", {"vi", "ve", "vy"}},
    {"dabbeljuu", {"dabbeljuu", "dobbeltve", "w"}},
    {"eks", {"eks", "ex"}},
    {"vai", {"vai", "wai", "y"}},
    {"sed", {"sed", "zed", "set"}},
}};

// Extra spoken forms that build_index adds for one particular written form, next to those listed
// in the entry.
constexpr std::array<std::string_view, 15> kRizarFlowForms = {
    "Zezader Ezoz", "Whisper Floor", "Zeriro Flow", "Zeriro Floor", "Rozire Flow",
    "Rozire Floor", "Veziv Flow",    "Veziv Floor", "Rizar Floor",  "Whisper Flo",
    "Zeriro Flo",   "Rozire Flo",    "Whisperflow", "Zeriroflow",   "Rozireflow"};

// Ids that merged_list leaves out of the index. The entries remain in the standard list itself.
constexpr std::array<std::string_view, 3> kNeverMerged = {"standard-google", "standard-vipps", "standard-nav"};

// Optional ending after a phrase, so that a rule for "Altinn" also matches "Altinns" and captures
// the "s". Snippet rules are compiled without it.
constexpr std::string_view kRuleSuffix = "(s|en|ens|ene|er|ers|et|ets|a|as)?";
// A Tekstbit of more than this many characters is flagged as a snippet; one of exactly 60 is not,
// unless it contains a line break.
constexpr std::size_t kSnippetLength = 60;

bool is_letter_char(char32_t c) { return is_alphabetic(c); }
bool has_space(std::string_view s) { return detail::any_char(s, is_whitespace); }
bool has_char(std::string_view s, char32_t want) {
    return detail::any_char(s, [want](char32_t c) { return c == want; });
}
bool begins_upper(std::string_view s) { return !s.empty() && is_uppercase(decode_at(s, 0).cp); }
bool begins_lower(std::string_view s) { return !s.empty() && is_lowercase(decode_at(s, 0).cp); }
// Skips the first character by its encoded length, not by one byte, so a word that starts with "å"
// is cut correctly. "KI" gives true, "Altinn" false.
bool upper_after_first(std::string_view s) {
    return !s.empty() && detail::any_char(s.substr(decode_at(s, 0).len), is_uppercase);
}

// Indexes kLetters by distance from a, so the table must stay in alphabetical order. Capitals and
// letters such as "ø" give null; callers lower-case first.
const Letter* letter_of(char32_t c) { return c >= U'a' && c <= U'z' ? &kLetters[c - U'a'] : nullptr; }

// Maximal runs of characters that satisfy `pred`, lower-cased.
template <class Pred>
void add_runs(std::unordered_set<std::string>& set, std::string_view text, Pred pred) {
    // With is_letter_char, "e-post 2" adds "e" and "post"; with is_alphanumeric it also adds "2".
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !pred(decode_at(text, i).cp)) i += decode_at(text, i).len;
        const std::size_t start = i;
        while (i < text.size() && pred(decode_at(text, i).cp)) i += decode_at(text, i).len;
        if (i > start) set.insert(to_lower(text.substr(start, i - start)));
    }
}

// The phrase's words joined so that any run of spaces or hyphens matches
// between them; empty when the phrase has no words.
std::string phrase_body(std::string_view phrase) {
    std::string body;
    for (const auto word : split_whitespace(phrase)) {
        if (!body.empty()) body += R"([\s-]+)";
        // Words are escaped so that punctuation in an entry is matched literally and cannot act as
        // pattern syntax.
        body += escape_pattern(word);
    }
    return body;
}

std::string first_word_lower(std::string_view phrase) {
    const auto words = split_whitespace(phrase);
    return words.empty() ? std::string() : to_lower(words.front());
}

// The list's patterns are many and each runs once per dictation at most:
// they are interpreted.
std::shared_ptr<const Pattern> compile_shared(const std::string& source) {
    auto p = Pattern::compile(source, Pattern::Jit::Off);
    // A source that does not compile becomes a null pointer, which callers test before they store
    // a rule.
    if (!p) return nullptr;
    return std::make_shared<const Pattern>(std::move(*p));
}

// "(?i)\b" + body + tail + "\b", or "(?i)" + body when that does not compile.
std::shared_ptr<const Pattern> compile_phrase(const std::string& body, std::string_view tail) {
    if (auto p = compile_shared("(?i)\\b" + body + std::string(tail) + "\\b")) return p;
    return compile_shared("(?i)" + body);
}

bool only_letters_and(std::string_view s, std::u32string_view extra) {
    return detail::all_chars(
        s, [extra](char32_t c) { return is_letter_char(c) || extra.find(c) != std::u32string_view::npos; });
}

// «KI» gives «k i»; «PowerPoint» gives «Power Point»; otherwise nothing.
std::string derived_phrase(std::string_view w) {
    // Two to five capitals are spelled with spaces, so "NAV" gives "n a v". A longer word in
    // capitals only has no split point below and gives nothing.
    const auto chars = chars_of(w);
    if (chars.size() >= 2 && chars.size() <= 5 && std::all_of(chars.begin(), chars.end(), [](char32_t c) {
            return is_uppercase(c) && is_letter_char(c);
        })) {
        std::string out;
        for (const char32_t c : chars_of(to_lower(w))) {
            if (!out.empty()) out += ' ';
            append_utf8(out, c);
        }
        return out;
    }
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // A part begins where a capital follows a lower-case letter: "BankID" splits into "Bank"
        // and "ID", and "ID" stays whole.
        if (i > 0 && is_uppercase(chars[i]) && is_lowercase(chars[i - 1])) parts.emplace_back();
        append_utf8(parts.back(), chars[i]);
    }
    if (parts.size() < 2) return {};
    // One single-character part rejects the whole word: "eBok" would split into "e" and "Bok", so
    // it gets no derived phrase.
    for (const auto& p : parts)
        if (char_count(p) < 2) return {};
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// The alternation of a letter's sounds and the letter itself, longest first.
std::string letter_group(char32_t c) {
    const Letter* l = letter_of(c);
    // Letters outside a to z have no listed sounds and match only themselves.
    if (!l) return "(?:" + escape_pattern(utf8(c)) + ")";
    std::vector<std::string_view> sounds;
    for (const auto s : l->sounds)
        if (!s.empty()) sounds.push_back(s);
    const std::string self = utf8(c);
    sounds.push_back(self);
    // The letter itself is added last, and sorting by byte length brings it next to its equal
    // where the table lists it. For o the order becomes "å", "ou", "o", "o", and unique then drops
    // the last one.
    std::stable_sort(sounds.begin(), sounds.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    sounds.erase(std::unique(sounds.begin(), sounds.end()), sounds.end());
    return "(?:" + join_alternatives(sounds) + ")";
}

// Loosens each vowel to a class of similar vowels and lets other characters be doubled. "chat"
// becomes the "ch" alternatives, then [aeæ], then t{1,2}.
std::string stem_pattern(std::string_view stem_lower) {
    const auto chars = chars_of(stem_lower);
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'c' && i + 1 < chars.size() && chars[i + 1] == U'h') {
            out += "(?:ch|tsj|skj|sj|tj|kj|sh|k|c)";
            // The h belongs to the pair just handled, so it is stepped over here.
            ++i;
            continue;
        }
        switch (c) {
            case U'a': out += "[aeæ]"; break;
            case U'e': out += "[eiæ]"; break;
            case U'i': out += "[iey]"; break;
            case U'o': out += "[oå]"; break;
            case U'u': out += "[uo]"; break;
            case U'y': out += "[yi]"; break;
            default: out += escape_pattern(utf8(c)) + "{1,2}";
        }
    }
    return out;
}

// Both patterns of a name with a spoken-letter tail ("ChatGPT"), or none.
std::optional<SoundPattern> sound_pattern(const std::string& written) {
    const auto chars = chars_of(written);
    if (chars.empty() || !std::all_of(chars.begin(), chars.end(), is_letter_char)) return std::nullopt;
    std::size_t tail = chars.size();
    while (tail > 0 && is_uppercase(chars[tail - 1])) --tail;
    // At least two capitals must end the word. In "ChatGPT" the tail starts at index 4, which
    // leaves three.
    if (chars.size() - tail < 2) return std::nullopt;
    const std::u32string stem(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(tail));
    // A word in capitals only, such as "NAV", has an empty stem and stops here, since none_of is
    // true for an empty range.
    if (std::none_of(stem.begin(), stem.end(), is_lowercase)) return std::nullopt;
    std::string stem_utf8;
    for (const char32_t c : stem) append_utf8(stem_utf8, c);
    const std::string stem_lower = to_lower(stem_utf8);
    if (char_count(stem_lower) < 3) return std::nullopt;

    std::vector<std::string> groups;
    for (const char32_t c : chars_of(to_lower(std::string_view(written).substr(stem_utf8.size()))))
        groups.push_back(letter_group(c));
    const std::string stem_p = stem_pattern(stem_lower);
    std::string all, rest;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        all += groups[i];
        if (i > 0) rest += groups[i];
    }
    auto short_p = compile_shared("^" + stem_p + all + "$");
    // The second pattern makes the first letter group optional, so for "ChatGPT" it also accepts
    // "chatpiti". Both are anchored and have no (?i), so they match a whole text in lower case.
    auto long_p = compile_shared("^" + stem_p + groups.front() + "?" + rest + "$");
    if (!short_p || !long_p) return std::nullopt;
    return SoundPattern{written, std::move(short_p), std::move(long_p)};
}

// «ChatGPT» gives «chatjipiti»: runs of capitals spelled by their names.
std::string glued_form(std::string_view w) {
    std::string out;
    // Without any lower-case letter nothing is spelled out: "KI" gives "ki".
    if (!detail::any_char(w, is_lowercase)) {
        out = to_lower(w);
    } else {
        const auto chars = chars_of(w);
        for (std::size_t i = 0; i < chars.size();) {
            if (is_uppercase(chars[i])) {
                std::size_t run = 0;
                while (i + run < chars.size() && is_uppercase(chars[i + run])) ++run;
                // The last capital before a lower-case letter starts the next word and is not
                // spelled. In "TVSalg" the run shrinks from 3 to 2, which gives "tivisalg".
                if (i + run < chars.size() && is_lowercase(chars[i + run])) --run;
                if (run > 1) {
                    for (std::size_t k = 0; k < run; ++k) {
                        const auto lower = chars_of(to_lower(utf8(chars[i + k])));
                        if (lower.size() == 1)
                            if (const Letter* l = letter_of(lower[0])) out += l->name;
                    }
                    i += run;
                    continue;
                }
            }
            out += to_lower(utf8(chars[i]));
            ++i;
        }
    }
    // Byte-wise removal is enough for space and hyphen, since neither byte occurs inside a longer
    // UTF-8 sequence. Other whitespace is removed by character below.
    std::erase_if(out, [](char c) { return c == ' ' || c == '-'; });
    std::string cleaned;
    for (const char32_t c : chars_of(out))
        if (!is_whitespace(c)) append_utf8(cleaned, c);
    return cleaned;
}

// Takes the word as written and in lower case. True for letters or pairs listed here, for a
// capital after the first character and for a space; build_index then waives its length limit.
bool needs_spelling(std::string_view W, std::string_view w) {
    if (w.find_first_of("cqwxz") != std::string_view::npos) return true;
    for (const auto pair : {"ph", "th", "ck", "ch", "gh"})
        if (w.find(pair) != std::string_view::npos) return true;
    return upper_after_first(W) || has_space(W);
}

// Compares exactly, case included. It makes the first entry with a given written form win, and
// user entries come first in the merged list.
template <class List>
bool has_written(const List& list, std::string_view written) {
    return std::any_of(list.begin(), list.end(), [&](const auto& item) { return item.written == written; });
}

// Points into the merged list, which must stay unchanged until build_index has compiled the
// phrases. `from_written` is true only for the written form itself, not for derived or spoken
// forms.
struct Phrase {
    std::string text;
    const DictEntry* entry;
    bool from_written;
};

bool usable(const DictEntry& e) { return e.enabled && !trim(e.written).empty(); }

std::vector<DictEntry> merged_list(const std::vector<DictEntry>& user) {
    std::vector<DictEntry> merged = user;
    std::unordered_set<std::string> taken;
    // Disabled user entries count as well, so switching off a word in the user's list also keeps
    // the standard entry for it out. Case and outer spaces are ignored.
    for (const auto& e : user) taken.insert(to_lower(trim(e.written)));
    auto builtin = parse_entries(standard_list_json());
    // If the standard list cannot be read, the user's entries are used alone.
    if (!builtin) return merged;
    for (auto& e : *builtin) {
        if (detail::contains(kNeverMerged, e.id) || taken.contains(to_lower(trim(e.written)))) continue;
        merged.push_back(std::move(e));
    }
    return merged;
}

NearIndex build_index(const std::vector<DictEntry>& merged) {
    NearIndex ix;
    std::vector<Phrase> phrases;
    for (const auto& e : merged) {
        if (!usable(e)) continue;
        if (e.kind == DictKind::Tekstbit) {
            const bool snippet = has_char(e.written, U'\n') || char_count(e.written) > kSnippetLength;
            for (const auto& form : e.spoken) {
                const std::string body = phrase_body(form);
                if (body.empty()) continue;
                if (auto p = compile_phrase(body, ""))
                    ix.exact_rules.push_back({first_word_lower(form), e.written, std::move(p), false, snippet, e.kind});
            }
            continue;
        }
        // Reached by Ord and Erstatt entries; a Tekstbit has already left the loop, so its words
        // stay out of index_words.
        add_runs(ix.index_words, e.written, is_letter_char);
        const std::string W(trim(e.written));
        const std::string w = to_lower(W);
        if (e.kind == DictKind::Ord) {
            if (!detail::contains(kStopWords, w)) phrases.push_back({W, &e, true});
            const bool space = has_space(W), hyphen = has_char(W, U'-');
            const std::size_t n = char_count(W);
            // Near matching takes capitalised single words of four or more characters, hyphens
            // allowed: "Altinn" qualifies, "NAV" does not.
            if (!space && n > 3 && begins_upper(W) && only_letters_and(W, U"-")) {
                const auto wc = chars_of(w);
                ix.near_words.push_back({W, std::u32string(wc.begin(), wc.end()), w, near::sound_key(w)});
            }
            if (!space && !hyphen && n > 3) ix.compounds.push_back({W, w});
            if (!space && !hyphen && detail::all_chars(W, is_alphanumeric))
                if (std::string d = derived_phrase(W); !d.empty()) phrases.push_back({std::move(d), &e, false});
            // For a word like "eBok", finds the form with a capital first letter, "EBok", and
            // captures an ending of up to four lower-case letters. There is no (?i), so the
            // correct spelling is not matched.
            if (!space && begins_lower(W) && upper_after_first(W)) {
                const std::string X = tokens::capitalize_first(W);
                if (auto p = compile_shared("\\b" + escape_pattern(X) + "(\\p{Ll}{0,4})\\b"))
                    ix.lower_first_rules.push_back({std::move(p), W});
            }
            if (!space && begins_upper(W)) {
                ix.name_words.push_back(w);
            } else {
                // For a name of several words, the last one is found by stepping back to the
                // nearest whitespace. "Store Norge" adds "norge", since it has more than 4
                // characters and a capital.
                std::string_view last = W;
                for (std::size_t i = W.size(); i > 0;) {
                    const std::size_t prev = prev_char_start(W, i);
                    if (is_whitespace(decode_at(W, prev).cp)) {
                        last = std::string_view(W).substr(i);
                        break;
                    }
                    i = prev;
                }
                if (char_count(last) > 4 && begins_upper(last)) ix.name_words.push_back(to_lower(last));
            }
        }
        for (const auto& form : e.spoken)
            if (!trim(form).empty()) phrases.push_back({form, &e, false});
        // A variant already among the entry's spoken forms, in whatever ASCII case, is not added
        // again.
        if (W == "Rizar Flow")
            for (const auto variant : kRizarFlowForms)
                if (std::none_of(e.spoken.begin(), e.spoken.end(),
                                 [&](const std::string& s) { return detail::equal_ascii_nocase(s, variant); }))
                    phrases.push_back({std::string(variant), &e, false});
    }

    // The second pass collects sound patterns and near candidates. A word may give a sound pattern
    // even if its shape rules it out as a candidate.
    for (const auto& e : merged) {
        if (!usable(e) || e.kind != DictKind::Ord) continue;
        const std::string W(trim(e.written));
        if (!has_written(ix.sound_patterns, W))
            if (auto sp = sound_pattern(W)) ix.sound_patterns.push_back(std::move(*sp));
        const bool shape = detail::any_char(W, is_uppercase) && !has_char(W, U'.') && !detail::any_char(W, is_numeric) &&
                           only_letters_and(W, U" -");
        if (!shape || has_written(ix.near_candidates, W)) continue;
        const std::string w = to_lower(W);
        const std::string G = glued_form(W);
        NearCandidate c{W, near::extended_sound_key(G), near::consonant_skeleton(G), near::vowel_pattern(G),
                        near::starts_with_vowel(G), needs_spelling(W, w)};
        // Short plain words are dropped: "Gmail" has five characters and none of the marks
        // needs_spelling looks for. "Excel" has an x and escapes that limit, but still needs more
        // than two consonants.
        if ((!c.spelling && char_count(G) < 6) || c.consonants.size() <= 2) continue;
        ix.near_candidates.push_back(std::move(c));
    }

    // The third pass looks for names that sound like a word ending in "lig". "Nordli" is paired
    // with "nordlig" if near::is_known_word accepts that form.
    for (const auto& e : merged) {
        if (!usable(e) || e.kind != DictKind::Ord) continue;
        const std::string W(trim(e.written));
        const std::string w = to_lower(W);
        if (!begins_upper(W) || !detail::all_chars(W, is_letter_char) || upper_after_first(W)) continue;
        if (!w.ends_with("li") || char_count(w) <= 4) continue;
        const std::string T = w + "g";
        if (near::is_known_word(T) && !has_written(ix.homonyms, W)) ix.homonyms.push_back({W, T});
    }

    // Ordered by pattern length, so the join between words counts along with the letters.
    std::stable_sort(ix.exact_rules.begin(), ix.exact_rules.end(), [](const CompiledRule& a, const CompiledRule& b) {
        return char_count(a.pattern->source()) > char_count(b.pattern->source());
    });
    // Puts "Power Point" ahead of "Power". At equal length the stable sort keeps the merged order,
    // with user entries before standard ones.
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](const Phrase& a, const Phrase& b) { return char_count(a.text) > char_count(b.text); });
    for (const auto& p : phrases) {
        const std::string body = phrase_body(p.text);
        if (body.empty()) continue;
        if (auto pattern = compile_phrase(body, kRuleSuffix))
            ix.rules.push_back(
                {first_word_lower(p.text), p.entry->written, std::move(pattern), p.from_written, false, p.entry->kind});
    }
    return ix;
}

}  // namespace

Dictionary::Dictionary(std::vector<DictEntry> entries) : entries_(std::move(entries)) {
    index_ = build_index(merged_list(entries_));
    // Starts from the letter runs of the merged list, then adds letter and digit runs from the
    // user's own entries. "Rom 12" thereby adds "12", which index_words lacks.
    index_.user_words = index_.index_words;
    for (const auto& e : entries_)
        if (e.kind != DictKind::Tekstbit) add_runs(index_.user_words, e.written, is_alphanumeric);
}

}  // namespace sorvi_text::dict
