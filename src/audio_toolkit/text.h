#pragma once
// Small text tools of the transcription flows: filler-word patterns, keys of
// the user's custom words, punctuation around a token, a pending capital
// letter, the scripts written without spaces, and language codes as the
// speech engine takes them. All pure; any thread may call them.
//
// "Alphanumeric" here is an ASCII letter or digit, or a character at code
// point 170 or above that Unicode classes as alphabetic or numeric.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/chunking.h"
#include "chinese_script/chinese_script.h"
#include "sorvi_text/pattern.h"

namespace audio_toolkit::text {

bool is_alphanumeric(char32_t c);

// "(?i)\b<word>\b[,.]?" with the word escaped: the whole word, any case, with
// one comma or full stop after it. For the built-in fillers: a pattern that
// does not compile stops the process.
sorvi_text::Pattern filler_pattern(std::string_view word);
// For the user's own fillers: none when the pattern does not compile.
std::optional<sorvi_text::Pattern> try_filler_pattern(std::string_view word);

// The text's alphanumeric characters, each lower-cased, in order.
std::string normalize_key(std::string_view text);

struct CustomWordKey {
    std::string key;
    std::size_t index;  // of the custom word it came from
    bool operator==(const CustomWordKey&) const = default;
};
// Per word in order: its key when that is ASCII letters and digits only, and
// for a word with "&" also the key of the word with "&" read as " and ".
std::vector<CustomWordKey> custom_word_keys(const std::vector<std::string>& words);

// The part before the first and after the last alphanumeric character; both
// the whole token when it has none.
std::pair<std::string_view, std::string_view> split_affixes(std::string_view token);

// Appends the piece; with `capitalize_next` set, its first alphanumeric
// character upper-cased, which clears the flag (a piece without one leaves
// it set).
void append_capitalized(std::string& output, std::string_view piece, bool& capitalize_next);

using chunking::is_unspaced_script_char;

// The user's fillers' patterns in order, leaving out any that does not
// compile.
std::vector<sorvi_text::Pattern> custom_filler_patterns(const std::vector<std::string>& words);

// Mandarin for a code whose primary subtag is "zh", Cantonese for "yue"
// (any case); otherwise not Chinese.
chinese_script::LanguageKind chinese_variant(std::string_view code);

// The four-character sound code of a lower-case ASCII word: its first
// letter, then the digits of the following letters (h and w dropped, equal
// neighbours once, vowels dropped), padded with "0". The first letter is
// never merged with the digit after it ("pfister" is "p123").
std::string soundex(std::string_view word);

// Runs of one to three spoken words close to a custom word, in letters or
// in sound (score below `threshold`), written as that word, keeping the
// punctuation around them and the spoken casing. The text comes back with
// single spaces between its tokens.
std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold);

// The code up to its first "-" or "_", with "no", "tl", "iw" and "jw" mapped
// to "nb", "fil", "he" and "jv"; otherwise unchanged, case included.
std::string normalize_language_code(std::string_view code);

}  // namespace audio_toolkit::text
