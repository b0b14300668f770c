/*
 * Prepares text for comparison and repairs transcripts with it. Words are reduced to lower-case
 * alphanumeric keys, and the correction of custom words compares the keys of short token runs with
 * the keys of the user's words, by edit distance and by sound. The punctuation stripped for the
 * comparison is found again through the bounds of the first and last alphanumeric character, so it
 * can be put back around the replacement. Filler patterns, pending capitals and language codes are
 * handled by separate helpers. Nothing here keeps state between calls.
 */
#include "audio_toolkit/text.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sorvi_text/unicode.h"

namespace audio_toolkit::text {
namespace {

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_alnum_only(std::string_view s) {
    for (char c : s)
        if (!ascii_alnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The word is escaped, so a filler holding pattern characters such as "." or "(" is matched
// literally.
std::string filler_source(std::string_view word) {
    return fmt::format("(?i)\\b{}\\b[,.]?", sorvi_text::escape_pattern(word));
}

// Byte ranges of the first and the last alphanumeric character.
struct AlnumBounds {
    std::size_t first_start = std::string_view::npos, first_end = 0, last_end = 0;
};
// Offsets are bytes and fall on character boundaries, so callers can cut there without splitting a
// UTF-8 sequence. When nothing is alphanumeric, first_start stays npos, which callers must test
// before using the other two.
AlnumBounds alnum_bounds(std::string_view s) {
    AlnumBounds b;
    for (std::size_t at = 0; at < s.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(s, at);
        if (is_alphanumeric(d.cp)) {
            if (b.first_start == std::string_view::npos) {
                b.first_start = at;
                b.first_end = at + d.len;
            }
            b.last_end = at + d.len;
        }
        at += d.len;
    }
    return b;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 128) return ascii_alnum(c);
    return c >= 170 && sorvi_text::is_alphanumeric(c);
}

sorvi_text::Pattern filler_pattern(std::string_view word) {
    return sorvi_text::Pattern::compile_or_die(filler_source(word));
}

std::optional<sorvi_text::Pattern> try_filler_pattern(std::string_view word) {
    auto p = sorvi_text::Pattern::compile(filler_source(word));
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Punctuation, spaces and apostrophes vanish, so "Don't" becomes "dont". ASCII is lowered
// directly; other characters are lowered as the whole byte sequence they occupy.
std::string normalize_key(std::string_view text) {
    std::string key;
    for (std::size_t at = 0; at < text.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(text, at);
        if (is_alphanumeric(d.cp)) {
            if (d.cp < 128)
                key += static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp - 'A' + 'a' : d.cp);
            else
                key += sorvi_text::to_lower(text.substr(at, d.len));
        }
        at += d.len;
    }
    return key;
}

std::vector<CustomWordKey> custom_word_keys(const std::vector<std::string>& words) {
    std::vector<CustomWordKey> keys;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string key = normalize_key(word);
        // A word whose key holds a non-ASCII character, such as "Zürich", gets no entry and is
        // therefore never a correction target. The stored index still refers to the full word
        // list.
        if (!key.empty() && ascii_alnum_only(key)) keys.push_back({key, i});
        if (word.find('&') == std::string::npos) continue;
        std::string spelled;
        // "R&D" is spelled "R and D" here, which gives the key "randd" beside the plain key "rd",
        // so both spoken forms can match.
        for (char c : word) spelled += c == '&' ? std::string(" and ") : std::string(1, c);
        const std::string and_key = normalize_key(spelled);
        if (!and_key.empty() && ascii_alnum_only(and_key) && and_key != key) keys.push_back({and_key, i});
    }
    return keys;
}

std::pair<std::string_view, std::string_view> split_affixes(std::string_view token) {
    const AlnumBounds b = alnum_bounds(token);
    if (b.first_start == std::string_view::npos) return {token, token};
    return {token.substr(0, b.first_start), token.substr(b.last_end)};
}

void append_capitalized(std::string& output, std::string_view piece, bool& capitalize_next) {
    if (!capitalize_next) {
        output += piece;
        return;
    }
    const AlnumBounds b = alnum_bounds(piece);
    // A piece of only spaces or punctuation is written as it is and the capital waits for a later
    // piece. A digit does count as alphanumeric: "3 cats" stays unchanged and uses up the flag.
    if (b.first_start == std::string_view::npos) {
        output += piece;
        return;
    }
    output += piece.substr(0, b.first_start);
    output += sorvi_text::to_upper(piece.substr(b.first_start, b.first_end - b.first_start));
    output += piece.substr(b.first_end);
    capitalize_next = false;
}

std::string normalize_language_code(std::string_view code) {
    const std::string_view base = code.substr(0, code.find_first_of("-_"));
    if (base == "no") return "nb";
    if (base == "tl") return "fil";
    if (base == "iw") return "he";
    if (base == "jw") return "jv";
    return std::string(base);
}

}  // namespace audio_toolkit::text

namespace audio_toolkit::text {
namespace {

bool ascii_letters_only(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Edit distance in bytes with a single row. Before row[j] is overwritten its old value is saved,
// since the next column needs it as its diagonal; row[j - 1] already belongs to the current row.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Expects lower-case letters. Vowels, and whatever else has no group, give "0", which soundex()
// leaves out of the code but uses as a separator between equal digits.
char soundex_digit(char c) {
    switch (c) {
        case 'b': case 'f': case 'p': case 'v': return '1';
        case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
        case 'd': case 't': return '3';
        case 'l': return '4';
        case 'm': case 'n': return '5';
        case 'r': return '6';
        case 'h': case 'w': return 'x';  // dropped
        default: return '0';
    }
}

// The score is the edit distance divided by the longer length, so 0 is an exact match and lower is
// better.
struct Choice {
    std::size_t word = 0;
    double score = 0;
};

// The best key for one candidate: below the threshold and strictly below
// the keys before it.
std::optional<Choice> best_key(std::string_view candidate, const std::vector<CustomWordKey>& keys, double threshold) {
    std::optional<Choice> choice;
    for (const CustomWordKey& k : keys) {
        const double a = static_cast<double>(candidate.size()), b = static_cast<double>(k.key.size());
        const double m = std::max(a, b);
        // Skips keys whose length differs by more than a quarter of the longer one, with at least
        // 2 allowed. Lengths 4 and 7 differ by 3 and are skipped; lengths 9 and 12 also differ by
        // 3 and are compared.
        if (std::abs(a - b) > std::max(m / 4.0, 2.0)) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(levenshtein(candidate, k.key)) / m;
        // Sounding alike cuts the score to 0.3 of its value. "jon" and "john" are one edit apart
        // over 4 letters, 0.25, and share the code "j500", so the score falls to 0.075. Keys with
        // digits are judged by spelling alone.
        if (ascii_letters_only(candidate) && ascii_letters_only(k.key) && soundex(candidate) == soundex(k.key))
            score *= 0.3;
        // The strict comparison keeps the earlier key when two score the same, so the order of the
        // user's list breaks ties.
        if (score < threshold && (!choice || score < choice->score)) choice = Choice{k.index, score};
    }
    return choice;
}

bool all_uppercase_letters(std::string_view token) {
    if (token.empty()) return false;
    for (std::size_t at = 0; at < token.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(token, at);
        if (!sorvi_text::is_letter(d.cp) || !sorvi_text::is_uppercase(d.cp)) return false;
        at += d.len;
    }
    return true;
}

std::string capitalize_first(std::string_view word) {
    if (word.empty()) return {};
    const sorvi_text::Decoded d = sorvi_text::decode_at(word, 0);
    return sorvi_text::to_upper(word.substr(0, d.len)) + std::string(word.substr(d.len));
}

}  // namespace

std::vector<sorvi_text::Pattern> custom_filler_patterns(const std::vector<std::string>& words) {
    std::vector<sorvi_text::Pattern> patterns;
    for (const std::string& w : words)
        if (auto p = try_filler_pattern(w)) patterns.push_back(std::move(*p));
    // Can be shorter than the word list, so positions in the two need not line up.
    return patterns;
}

chinese_script::LanguageKind chinese_variant(std::string_view code) {
    std::string primary(code.substr(0, code.find_first_of("-_")));
    for (char& c : primary)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (primary == "zh") return chinese_script::LanguageKind::Mandarin;
    if (primary == "yue") return chinese_script::LanguageKind::Cantonese;
    return chinese_script::LanguageKind::NotChinese;
}

std::string soundex(std::string_view word) {
    if (word.empty()) return {};
    std::string digits;
    for (char c : word.substr(1)) {
        const char d = soundex_digit(c);
        // Dropping h and w before the merge lets equal digits on both sides of them count as one:
        // "ashcraft" gives "a261".
        if (d != 'x') digits += d;
    }
    std::string code(1, word[0]);
    char last = '\0';
    for (char d : digits) {
        if (d != last && d != '0') code += d;
        // Updated for "0" too, so a vowel separates equal digits: "dated" gives "d330", not
        // "d300".
        last = d;
    }
    // Cuts long codes to four characters as well as padding short ones.
    code.resize(4, '0');
    return code;
}

std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold) {
    const std::vector<CustomWordKey> keys = custom_word_keys(custom_words);
    const std::vector<std::string_view> tokens = sorvi_text::split_whitespace(text);
    std::string out;
    auto write = [&out](std::string_view token) {
        if (!out.empty()) out += ' ';
        out += token;
    };
    for (std::size_t p = 0; p < tokens.size();) {
        std::optional<Choice> chosen;
        std::size_t chosen_n = 0;
        // Tries the longest run first. A shorter run replaces it only with a strictly lower score,
        // so on a tie the run with more tokens wins.
        for (std::size_t n = 3; n >= 1; --n) {
            if (p + n > tokens.size()) continue;
            bool spans_punctuation = false;
            // Only the tokens before the last one are tested, because punctuation after the run is
            // kept while punctuation inside it would be lost. "chat, gpt" is therefore never
            // joined, but "chat gpt," can be.
            for (std::size_t i = p; i + 1 < p + n; ++i)
                if (!split_affixes(tokens[i]).second.empty()) spans_punctuation = true;
            if (spans_punctuation) continue;
            std::string candidate;
            for (std::size_t i = p; i < p + n; ++i) candidate += normalize_key(tokens[i]);
            // The length limit also bounds the cost of the edit distance, which grows with the
            // product of both lengths.
            if (candidate.empty() || !ascii_alnum_only(candidate) || candidate.size() > 50) continue;
            const std::optional<Choice> c = best_key(candidate, keys, threshold);
            if (c && (!chosen || c->score < chosen->score)) {
                chosen = c;
                chosen_n = n;
            }
        }
        if (!chosen) {
            // The token goes out untouched, and the next run starts one token later.
            write(tokens[p]);
            ++p;
            continue;
        }
        const std::string& word = custom_words[chosen->word];
        const std::string_view first = tokens[p];
        std::string cased;
        // The run's first token alone sets the casing. Any other first token leaves the custom
        // word as the user wrote it.
        if (all_uppercase_letters(first))
            cased = sorvi_text::to_upper(word);
        else if (const auto c = sorvi_text::first_char(first); c && sorvi_text::is_letter(*c) && sorvi_text::is_uppercase(*c))
            cased = capitalize_first(word);
        else
            cased = word;
        // With the custom word "ChatGPT", the tokens "(chat" and "gpt)," give the prefix "(" and
        // the suffix "),", so the output is "(ChatGPT),".
        write(std::string(split_affixes(first).first) + cased + std::string(split_affixes(tokens[p + chosen_n - 1]).second));
        // Skips every token the replacement covered, so replacements never overlap.
        p += chosen_n;
    }
    return out;
}

}  // namespace audio_toolkit::text
