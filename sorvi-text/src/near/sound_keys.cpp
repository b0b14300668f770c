/*
 * Turns words into keys that are equal for spellings that sound alike, and tests whether two words
 * are one edit apart. `sound_key` is the base; `extended_sound_key`, `consonant_skeleton` and
 * `vowel_pattern` all work on its extended form. The letters are matched in lower case, so
 * capitals pass through unmapped.
 */
#include <array>
#include <utility>

#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::near {
namespace {

constexpr std::u32string_view kVowels = U"aeiouyæøåéèöäü";

bool is_vowel(char32_t c) { return kVowels.find(c) != std::u32string_view::npos; }

// Goes left to right and does not read its own output again, so "aaa" gives "åa". `from` must not
// be empty, or the loop would never advance.
void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    s = std::move(out);
}

std::u32string extended_key_chars(std::string_view word) {
    std::u32string k;
    for (const char32_t c : chars_of(sound_key(word))) k += c;
    // Runs on the finished key, where doubled letters are already merged: "djerv" gives "jerv".
    replace_all(k, U"dj", U"j");
    replace_all(k, U"ge", U"je");
    replace_all(k, U"gi", U"ji");
    return k;
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    for (const char32_t c : chars) append_utf8(out, c);
    return out;
}

}  // namespace

std::string sound_key(std::string_view word) {
    std::u32string s;
    for (const char32_t c : chars_of(word)) s += c;
    static constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 10> kPairs = {{
        {U"aa", U"å"}, {U"ph", U"f"}, {U"th", U"t"}, {U"ck", U"k"}, {U"ch", U"k"},
        {U"qu", U"kv"}, {U"dt", U"t"}, {U"gh", U"g"}, {U"ey", U"i"}, {U"é", U"e"},
    }};
    // The pairs go before the single letters; otherwise the "c" of "ch" would become "k" and leave
    // the "h" behind. Each pair sees the result of those before it.
    for (const auto& [from, to] : kPairs) replace_all(s, from, to);

    std::u32string mapped;
    mapped.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t next = i + 1 < s.size() ? s[i + 1] : 0;
        switch (s[i]) {
            // `next` comes from `s`, where "y" is not yet "i", so "cykel" gives "sikel".
            case U'c': mapped += next == U'e' || next == U'i' || next == U'y' ? U's' : U'k'; break;
            case U'q': mapped += U'k'; break;
            case U'w': mapped += U'v'; break;
            case U'x': mapped += U"ks"; break;
            case U'y': mapped += U'i'; break;
            case U'z': mapped += U's'; break;
            default: mapped += s[i];
        }
    }
    std::u32string key;
    // Merging after the mapping also catches doubles that it created: "scene" becomes "ssene" and
    // then "sene".
    for (const char32_t c : mapped)
        if (key.empty() || key.back() != c) key += c;
    // The length is that of the merged key: "klatre" has six characters and gives "klatr", while
    // "snakke" is down to "snake" and keeps its "e".
    if (key.size() > 5 && key.back() == U'e') key.pop_back();
    return to_utf8(key);
}

std::string extended_sound_key(std::string_view word) { return to_utf8(extended_key_chars(word)); }

std::u32string consonant_skeleton(std::string_view word) {
    std::u32string out;
    for (const char32_t c : extended_key_chars(word)) {
        if (!is_letter(c) || is_vowel(c)) continue;
        // Vowels are skipped before this test, so equal consonants with only vowels between them
        // merge too: "mamma" gives "m".
        if (!out.empty() && out.back() == c) continue;
        out += c;
    }
    return out;
}

std::u32string vowel_pattern(std::string_view word) {
    std::u32string out;
    bool in_run = false;
    for (const char32_t c : extended_key_chars(word)) {
        if (!is_vowel(c)) {
            in_run = false;
            continue;
        }
        // A run of vowels counts as its first one: "skøyte" has the key "skøit" and gives "o".
        if (in_run) continue;
        in_run = true;
        switch (c) {
            case U'y': out += U'i'; break;
            case U'ä': case U'æ': case U'è': case U'é': out += U'e'; break;
            case U'å': case U'ö': case U'ø': out += U'o'; break;
            case U'ü': out += U'u'; break;
            default: out += c;
        }
    }
    return out;
}

// Looks at the word as written, not at its key; an empty word gives false.
bool starts_with_vowel(std::string_view word) {
    const auto c = first_char(word);
    return c && is_vowel(*c);
}

}  // namespace sorvi_text::near

namespace sorvi_text::dict {

// An edit is one letter replaced, added or removed, or two neighbours swapped. Equal words give
// false.
bool one_edit_apart(std::u32string_view a, std::u32string_view b) {
    if (a.size() == b.size()) {
        std::size_t first = a.size(), count = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) {
                if (count++ == 0) first = i;
            }
        if (count == 1) return true;
        // Two differences pass only as a swap of neighbours: "bil" and "bli" differ first at 1,
        // and the letters at 1 and 2 match crosswise.
        return count == 2 && first + 1 < a.size() && a[first + 1] != b[first + 1] && a[first] == b[first + 1] &&
               a[first + 1] == b[first];
    }
    if (a.size() < b.size()) std::swap(a, b);
    if (a.size() - b.size() != 1) return false;
    std::size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    // `a` is the longer one, and the letter at `i` is dropped from it. For "boka" and "bok" `i`
    // reaches 3 and both rests are empty.
    return a.substr(i + 1) == b.substr(i);
}

}  // namespace sorvi_text::dict
