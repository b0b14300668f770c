/*
 * Turns a raw transcript into readable text by passing one string through a fixed chain: Chinese
 * script conversion, custom words, filler removal, stutter collapse and white space.
 * tidy_transcript_text drives the chain and settles the language first, because script conversion
 * and the built-in filler list both depend on it. Each later step works on the output of the one
 * before, so their order shapes the result.
 */
#include "managers/transcription/tidy.h"

#include "audio_toolkit/text.h"
#include "chinese_script/chinese_script.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription {

namespace {
namespace text = audio_toolkit::text;

sorvi_text::LazyPattern white_space(R"(\s{2,})");

// "um" is not in this shared list because it is an ordinary word in German; builtin_fillers adds
// it for English alone.
const char* const kBaseFillers[] = {"uh",  "uhm", "umm", "uhh", "uhhh", "ehh",          "ehm",
                                    "ahm", "hmm", "hm",  "mmm", "\u0445\u043c", "\u043c\u043c\u043c"};

// Whether the text written so far ends a sentence (or holds nothing but
// white space).
bool at_sentence_start(std::string_view written) {
    const std::string_view t = sorvi_text::trim_end(written);
    if (t.empty()) return true;
    const auto last = sorvi_text::last_char(t);
    return last && (*last == U'.' || *last == U'!' || *last == U'?' || *last == U'\u2026');
}

// Drops every match of the pattern; a capitalised filler at a sentence
// start hands its capital to the next letter or digit.
std::string drop_matches(std::string_view input, const sorvi_text::Pattern& pattern) {
    std::string out;
    bool carry = false;
    std::size_t copied = 0;
    for (const sorvi_text::Captures& m : pattern.find_all(input)) {
        text::append_capitalized(out, input.substr(copied, m.start() - copied), carry);
        const auto first = sorvi_text::first_char(m[0]);
        // The text before the match is already in `out`, so the check sees what really precedes
        // the filler. For "Um so it is", with "Um" as the match, `out` is still empty and the
        // match starts with a capital, so the rest is written as " So it is".
        if (first && sorvi_text::is_uppercase(*first) && at_sentence_start(out)) carry = true;
        copied = m.end();
    }
    // The text after the last match; with no match at all this is the whole input.
    text::append_capitalized(out, input.substr(copied), carry);
    return out;
}

bool letters_only(std::string_view word) {
    if (word.empty()) return false;
    for (std::size_t at = 0; at < word.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(word, at);
        if (!sorvi_text::is_letter(d.cp)) return false;
        at += d.len;
    }
    return true;
}

}  // namespace

std::vector<std::string> builtin_fillers(const std::optional<std::string>& language) {
    std::vector<std::string> words(std::begin(kBaseFillers), std::end(kBaseFillers));
    if (!language) return words;
    // "en-GB" and "en_US" both give "en". Without a separator find_first_of returns npos, and
    // substr then keeps the whole code.
    const std::string primary = language->substr(0, language->find_first_of("-_"));
    if (primary == "en") words.insert(words.end(), {"um", "ah", "eh"});
    if (primary == "de") words.insert(words.end(), {"\u00e4h", "\u00e4hm"});
    if (primary == "fr") words.push_back("euh");
    return words;
}

std::string collapse_stutters(std::string_view input) {
    const std::vector<std::string_view> words = sorvi_text::split_whitespace(input);
    std::string out;
    auto write = [&out](std::string_view w) {
        if (!out.empty()) out += ' ';
        out += w;
    };
    for (std::size_t i = 0; i < words.size();) {
        const std::string lower = sorvi_text::to_lower(words[i]);
        std::size_t run = 1;
        // A word with a digit or punctuation mark keeps a run of one, so "1 1 1" and "no, no, no"
        // pass unchanged.
        if (letters_only(lower))
            while (i + run < words.size() && sorvi_text::to_lower(words[i + run]) == lower) ++run;
        // A pair can be proper speech ("had had") and is written in full; "ja ja ja" becomes "ja",
        // in the spelling of its first word.
        if (run >= 3) {
            write(words[i]);
        } else {
            for (std::size_t k = 0; k < run; ++k) write(words[i + k]);
        }
        i += run;
    }
    return out;
}

std::string tidy_transcript_text(std::string_view input, const settings::AppSettings& settings,
                                 bool skip_custom_words, const LanguageSource& source,
                                 const std::vector<std::string>& allowed_languages,
                                 const text::LanguageIdentifier& identifier) {
    std::string out(input);

    std::optional<std::string> language = source.language();
    if (source.kind == LanguageSource::Kind::TranslatedToEnglish) language = "en";
    const bool converts = settings.chinese_script != settings::ChineseScript::AsTranscribed;
    const bool builtin_filler_list = settings.filler_word_removal_enabled && !settings.custom_filler_words;
    // A language that is already known is not replaced by a guess from the text, and detection is
    // skipped when neither script conversion nor the built-in fillers would use its answer.
    if (source.kind == LanguageSource::Kind::Unknown && (converts || builtin_filler_list)) {
        language = identifier.identify(out, allowed_languages);
        if (language) platform::log::debug(kTarget, "Text-based language detection resolved '{}'", *language);
    }

    if (converts && language) {
        const chinese_script::LanguageKind variant = text::chinese_variant(*language);
        if (variant != chinese_script::LanguageKind::NotChinese)
            out = chinese_script::convert(out, variant == chinese_script::LanguageKind::Cantonese,
                                          settings.chinese_script);
    }

    if (!settings.custom_words.empty() && !skip_custom_words)
        out = text::correct_custom_words(out, settings.custom_words, settings.word_correction_threshold);

    if (settings.filler_word_removal_enabled) {
        std::vector<sorvi_text::Pattern> patterns;
        // The user's own list replaces the built-in words and does not add to them, so the
        // language plays no part here.
        if (settings.custom_filler_words) {
            patterns = text::custom_filler_patterns(*settings.custom_filler_words);
        } else {
            for (const std::string& w : builtin_fillers(language)) patterns.push_back(text::filler_pattern(w));
        }
        for (const sorvi_text::Pattern& p : patterns) out = drop_matches(out, p);
    }

    // Must follow filler removal: "so uh so uh so" has no run of equal words until each "uh" is
    // gone, and only then collapses to "so".
    out = collapse_stutters(out);
    return std::string(sorvi_text::trim(white_space->replace_all(out, " ")));
}

}  // namespace managers::transcription
