/*
 * Replaces near misses of listed names in transcript lines by comparing folded keys instead of the
 * raw words. The list is first cut down to entries with a long enough key, and each gets a Soundex
 * code. Unless none are left, each line is walked word by word: runs of three, two and one words
 * are stripped of outer punctuation, folded to a key and scored by edit distance, with a bonus for
 * equal sound. The best run is either left alone or swapped for the list's spelling, and the line
 * is joined again from the result.
 */
#include "sorvi/mote/referat/navn.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "sorvi/mote/referat/patterns.h"
#include "sorvi_text/edit_distance.h"
#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat::navn {

namespace {

// Plain forms of U+00E0..U+00FF; nullptr drops the letter.
const char* latin1_plain(char32_t c) {
    // The index is c - 0xE0, so c must lie in U+00E0..U+00FF; name_key tests that before it calls.
    static const char* const table[32] = {
        "a", "a", "a", "a", "a", "a", "ae", "c",      // à á â ã ä å æ ç
        "e", "e", "e", "e", "i", "i", "i",  "i",      // è é ê ë ì í î ï
        nullptr, "n", "o", "o", "o", "o", "o", nullptr,  // ð ñ ò ó ô õ ö ÷
        "o", "u", "u", "u", "u", "y", nullptr, "y"};  // ø ù ú û ü ý þ ÿ
    return table[c - 0xE0];
}

bool is_word_char(char32_t c) { return c == U'_' || sorvi_text::is_alphanumeric(c); }

// An AlreadyRight result carries score 0 and no entry. No score is below 0, so a Replace from a
// shorter run cannot displace it.
struct Result {
    enum class Kind { AlreadyRight, Replace } kind;
    std::size_t words;
    double score;
    const NameEntry* entry = nullptr;
};

}  // namespace

// Characters outside both ranges vanish, so a key is pure ASCII and its byte size is its character
// count, which the length tests in fix_names rely on.
std::string name_key(std::string_view text) {
    const std::string lower = sorvi_text::to_lower(text);
    std::string key;
    for (std::size_t i = 0; i < lower.size();) {
        const auto d = sorvi_text::decode_at(lower, i);
        i += d.len;
        const char32_t c = d.cp;
        if (c >= 0xE0 && c <= 0xFF) {
            if (const char* plain = latin1_plain(c)) key += plain;
        } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            key += static_cast<char>(c);
        }
    }
    return key;
}

// Example: "pettersen" gives P, 3 for the first t, nothing for the second, 6 for r, 2 for s and 5
// for n, cut to "P362"; "pedersen" gets the same code.
std::string soundex(std::string_view key) {
    auto code = [](char c) -> char {
        switch (c) {
            case 'b': case 'f': case 'p': case 'v': return '1';
            case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
            case 'd': case 't': return '3';
            case 'l': return '4';
            case 'm': case 'n': return '5';
            case 'r': return '6';
            case 'h': case 'w': return 'h';  // no digit, no separation
            default: return '0';             // vowels and y: no digit, but they separate
        }
    };
    std::string out;
    char last = 0;
    for (char ch : key) {
        if (ch < 'a' || ch > 'z') continue;  // digits are ignored
        const char c = code(ch);
        if (out.empty()) {
            out += static_cast<char>(ch - 'a' + 'A');
            last = c;
            continue;
        }
        // last is kept here, so equal codes on both sides of an h or w count once, while a vowel
        // resets it and lets the same digit come again.
        if (c == 'h') continue;
        if (c == '0') {
            last = 0;
            continue;
        }
        if (c != last) out += c;
        last = c;
    }
    if (out.empty()) return out;
    out += "000";
    return out.substr(0, 4);
}

SplitWord split_punctuation(std::string_view word) {
    std::size_t start = 0;
    while (start < word.size()) {
        const auto d = sorvi_text::decode_at(word, start);
        if (is_word_char(d.cp)) break;
        start += d.len;
    }
    // A word of punctuation alone goes wholly into leading; its empty core makes fix_names pass
    // over it.
    if (start == word.size()) return {word, {}, {}};
    std::size_t end = word.size();
    while (end > start) {
        const std::size_t prev = sorvi_text::prev_char_start(word, end);
        if (is_word_char(sorvi_text::decode_at(word, prev).cp)) break;
        end = prev;
    }
    return {word.substr(0, start), word.substr(start, end - start), word.substr(end)};
}

std::vector<NameEntry> name_candidates(const std::vector<std::string>& names) {
    std::vector<NameEntry> out;
    for (const auto& n : names) {
        std::string key = name_key(n);
        if (key.size() > 4) out.push_back({n, std::move(key)});
    }
    return out;
}

FixedLines fix_names(const std::vector<TranscriptLine>& lines, const std::vector<std::string>& names) {
    const auto entries = name_candidates(names);
    FixedLines out;
    if (entries.empty()) {
        out.lines = lines;
        return out;
    }
    std::vector<std::string> entry_codes;
    for (const auto& e : entries) entry_codes.push_back(soundex(e.key));

    for (const auto& line : lines) {
        const auto bracket = line.line.find(']');
        const std::string prefix = bracket == std::string::npos ? std::string() : line.line.substr(0, bracket);
        const auto words = sorvi_text::split_whitespace(line.text);
        std::vector<std::string> output;
        std::size_t p = 0;
        while (p < words.size()) {
            std::optional<Result> result;
            // The longest run is tried first. A shorter one takes over only with a strictly lower
            // score or when it is already right.
            for (std::size_t w : {3u, 2u, 1u}) {
                if (p + w > words.size()) continue;
                std::vector<SplitWord> split;
                bool ok = true;
                for (std::size_t k = 0; k < w && ok; ++k) {
                    split.push_back(split_punctuation(words[p + k]));
                    // Punctuation after any word but the last breaks the run, so "Kari, Hansen" is
                    // not read as one name.
                    if (k + 1 < w && !split.back().trailing.empty()) ok = false;
                }
                if (!ok) continue;
                const auto first = sorvi_text::first_char(split[0].core);
                if (!first || !sorvi_text::is_uppercase(*first)) continue;
                if (w > 1 && std::any_of(split.begin(), split.end(), [](const SplitWord& s) {
                        return sorvi_text::char_count(s.core) < 4;
                    }))
                    continue;
                // A word that opens a sentence is capitalised anyway, so there the capital proves
                // nothing and a known word is left alone.
                if (w == 1 && (p == 0 || ENDS_SENTENCE->is_match(words[p - 1])) &&
                    sorvi_text::near::is_known_word(sorvi_text::to_lower(split[0].core)))
                    continue;
                std::string cores;
                for (const auto& s : split) cores += s.core;
                const std::string key = name_key(cores);
                if (key.size() < 4) continue;

                // Up to two extra characters at the end still count as right, which keeps the
                // genitive: "hansens" against "hansen" would otherwise score 1/7 * 0.3, about
                // 0.043, and lose its s.
                bool already = false;
                for (const auto& e : entries)
                    if (key == e.key || (key.starts_with(e.key) && key.size() <= e.key.size() + 2)) already = true;
                if (already) {
                    result = Result{Result::Kind::AlreadyRight, w, 0.0};
                    continue;
                }
                const std::string code = soundex(key);
                double best = 9;
                const NameEntry* winner = nullptr;
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const auto& e = entries[i];
                    const double t = double(key.size()), u = double(e.key.size()), m = std::max(t, u);
                    // A length gap of two is always allowed, and a quarter of the longer key when
                    // that is more: 2 up to 8 characters, 4 at 16.
                    if (std::abs(t - u) > std::max(0.25 * m, 2.0)) continue;
                    // Example: "pettersen" against "pedersen" has distance 2 over length 9, or
                    // 0.222, which is too much; the equal code brings it to 0.067, which is
                    // accepted. On a tie the earlier entry stays.
                    double score = double(sorvi_text::edit_distance(key, e.key)) / m;
                    if (code == entry_codes[i]) score *= 0.3;
                    if (score < kMaxScore && score < best) {
                        best = score;
                        winner = &e;
                    }
                }
                if (winner && !(result && result->score <= best))
                    result = Result{Result::Kind::Replace, w, best, winner};
            }
            if (!result) {
                output.emplace_back(words[p]);
                p += 1;
            } else if (result->kind == Result::Kind::AlreadyRight) {
                for (std::size_t k = 0; k < result->words; ++k) output.emplace_back(words[p + k]);
                p += result->words;
            } else {
                // Only the outer punctuation of the run is put back, so "«Hanson," becomes
                // "«Hansen,".
                const auto head = split_punctuation(words[p]);
                const auto tail = split_punctuation(words[p + result->words - 1]);
                output.push_back(std::string(head.leading) + result->entry->name + std::string(tail.trailing));
                std::string replaced;
                for (std::size_t k = 0; k < result->words; ++k) {
                    if (k) replaced += ' ';
                    replaced += words[p + k];
                }
                out.fixes.push_back({line.id, std::move(replaced), result->entry->name,
                                     std::round(result->score * 1000) / 1000});
                p += result->words;
            }
        }
        TranscriptLine fixed;
        fixed.id = line.id;
        for (std::size_t k = 0; k < output.size(); ++k) {
            if (k) fixed.text += ' ';
            fixed.text += output[k];
        }
        fixed.line = prefix + "] " + fixed.text;
        out.lines.push_back(std::move(fixed));
    }
    return out;
}

}  // namespace sorvi::mote::referat::navn
