/*
 * Strips the filler of spoken Norwegian out of a text and settles the places where the speaker
 * corrected or cut off a word. clean_spoken runs the passes in a fixed order, each on the text the
 * one before returned: filler words first, then corrections and cut-offs among the restart steps,
 * with repeats and word forms last. The passes from the second down to repeats_and_fragments share
 * one RestartTally, and the two defined here raise it only when they changed the text.
 */
#include <algorithm>
#include <array>

#include "sorvi_text/clean.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::clean {

namespace {

// Case-sensitive, so only a capitalised word at the start of the text or of a line counts. The
// line feed and the next letter are captured because the replacement must put them back: "Ok, så
// vi drar" becomes "Vi drar".
const LazyPattern LEAD_DISCOURSE{R"((^|\n)(?:Altså|Ok da|Okei da|Ok|OK|Okei|Okay)(?:,? så)?,?\s+(\p{L}))", starts::sentence_breaks};
const LazyPattern LEAD_SAA{R"(^Så,\s+(\p{L}))"};
const LazyPattern COMMA_DISCOURSE{
    R"((?i),\s(?:typ|liksom|ikke sant|hva heter det|hva heter det igjen|hva skal jeg si|vet du|skjønner du|forstår du|ser du|på en måte),\s([\p{L}\p{N}]+))"};
const LazyPattern MODAL_FILLER{
    R"(\b(må|skal|kan|bør|vil|skulle|kunne|ville|burde|er|var) (?:liksom|på en måte) ([a-zæøå]+))"};
const LazyPattern PRONOUN_VERB_FILLER{
    R"(\b((?i:jeg|vi|han|hun|de|dere|man|det)) (trenger|har|tror|synes|føler|prøver|gjør|sa|ble|blir|fikk|får|tenkte|tenker|mener|vil|vet|ser|ønsker|lurer) liksom ([a-zæøå]+))",
    starts::words_before_liksom};
// Group 1 leaves out the stop and the space, so "tre. Nei vent" can be rewritten as "tre, nei
// vent" and meet the correction patterns as a comma phrase.
const LazyPattern CORRECTION_AFTER_STOP{
    R"((?i)[.!?…]\s+((?:nei,? vent|nei,? forresten|eller nei|eller rettere sagt|rettere sagt|korreksjon))\b)"};
const LazyPattern CUT_OFF{R"((?i)\b\p{L}+-- (?:altså |eller )?([\p{L}]+))"};
const LazyPattern DEMONSTRATIVE_NOUN{
    R"(\b(?:denne|dette|disse|den|det|en|et|ei) ((?:spørsmålet|saken|problemet|\p{L}+et|\p{L}+en))\b)"};

// Before these words one comma stays when the filler goes: ", liksom, om" gives ", om", but ",
// liksom, hjem" gives " hjem".
constexpr std::array<std::string_view, 11> COMMA_KEEPERS = {"om", "at", "da", "så", "men", "som", "der", "når", "hvis", "siden", "fordi"};
constexpr std::array<std::string_view, 6> MODAL_FILLER_KEEP = {"en", "et", "ei", "som", "men", "på"};
constexpr std::array<std::string_view, 7> LIKSOM_KEEP = {"en", "et", "ei", "at", "som", "men", "på"};
constexpr std::array<std::string_view, 8> CORRECTION_CUES = {"nei", "mener", "unnskyld", "sorry", "beklager", "korreksjon", "rettere", "altså"};

// The rest of the sentence from `from`: up to the first ".", "!" or "?".
std::string_view rest_of_sentence(std::string_view text, std::size_t from) {
    const std::size_t stop = text.find_first_of(".!?", from);
    return text.substr(from, stop == std::string_view::npos ? std::string_view::npos : stop - from);
}

std::string discourse_words(std::string_view input) {
    std::string text = LEAD_DISCOURSE->replace_all(input, [](const Captures& m) {
        return std::string(m[1]) + to_upper(m[2]);
    });
    text = LEAD_SAA->replace_all(text, [](const Captures& m) { return to_upper(m[1]); });
    text = COMMA_DISCOURSE->replace_all(text, [](const Captures& m) {
        const bool keep = detail::contains(COMMA_KEEPERS, to_lower(m[1]));
        return std::string(keep ? ", " : " ") + std::string(m[1]);
    });
    text = MODAL_FILLER->replace_all(text, [](const Captures& m) {
        if (detail::contains(MODAL_FILLER_KEEP, m[2])) return std::string(m[0]);
        // With "men" later in the sentence the phrase is a reservation and stays, as in "Det er på
        // en måte bra, men dyrt". A match with "liksom" alone gets no such test.
        if (m[0].find("måte") != std::string_view::npos) {
            const std::string_view rest = rest_of_sentence(m.subject(), m.end());
            if (rest.find(" men ") != std::string_view::npos || rest.find(", men") != std::string_view::npos)
                return std::string(m[0]);
        }
        return std::string(m[1]) + " " + std::string(m[2]);
    });
    return PRONOUN_VERB_FILLER->replace_all(text, [](const Captures& m) {
        if (detail::contains(LIKSOM_KEEP, m[3])) return std::string(m[0]);
        return std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]);
    });
}

// Whether the text, lower-cased, ends with "ikke " (only its last five
// characters can take part).
bool ends_with_ikke(std::string_view before) {
    std::size_t start = before.size();
    // Stepping back by whole characters keeps the cut from landing inside a multi-byte letter.
    for (int k = 0; k < 5 && start > 0; ++k) start = prev_char_start(before, start);
    return to_lower(before.substr(start)).ends_with("ikke ");
}

// The patterns see the normalised copy, but the text comes back as it was, full stops included,
// unless one of them changes something.
std::string value_corrections(std::string text, RestartTally& tally) {
    const std::string lower = to_lower(text);
    if (std::none_of(CORRECTION_CUES.begin(), CORRECTION_CUES.end(),
                     [&](std::string_view cue) { return lower.find(cue) != std::string::npos; }))
        return text;
    const auto normalise = [](std::string_view t) {
        return CORRECTION_AFTER_STOP->replace_all(t, [](const Captures& m) { return ", " + to_lower(m[1]); });
    };
    // The text with its corrections after a full stop turned into comma
    // phrases; made anew only when a pattern changed the text.
    std::string normalised = normalise(text);
    for (const Pattern* pattern : restart::value_corrections()) {
        std::string result = pattern->replace_all(normalised, [](const Captures& m) {
            // After "ikke " the match is kept whole, as a denial and not a correction.
            if (ends_with_ikke(m.subject().substr(0, m.start()))) return std::string(m[0]);
            // A matched group 2 asks for a comma after the kept words, unless one already stands
            // between the start of the match and the end of group 1.
            const bool comma = m.matched(2) &&
                               m.subject().substr(m.start(), m.end(1) - m.start()).find(',') == std::string_view::npos;
            return std::string(m[1]) + (comma ? "," : "");
        });
        if (result != normalised) {
            text = std::move(result);
            tally.raise();
            normalised = normalise(text);
        }
    }
    return text;
}

std::string cut_offs(std::string text, RestartTally& tally) {
    // The broken-off word goes and the word after it stays: "spør-- spørsmålet" becomes
    // "spørsmålet".
    std::string next = CUT_OFF->replace_all(text, [](const Captures& m) { return std::string(m[1]); });
    if (next == text) return text;
    tally.raise();
    // Reached only when a cut-off was removed. "dette spørsmålet" becomes "spørsmålet", while
    // "dette spørsmålet her" stays whole; the other lead words in the pattern are put back
    // unchanged.
    return DEMONSTRATIVE_NOUN->replace_all(next, [](const Captures& m) {
        const std::string_view lead = m[0].substr(0, m[0].find(' '));
        const bool demonstrative = lead == "denne" || lead == "dette" || lead == "disse";
        if (!demonstrative || m.subject().substr(m.end()).starts_with(" her")) return std::string(m[0]);
        return std::string(m[1]);
    });
}

}  // namespace

std::string clean_spoken(std::string_view input, RestartTally& tally) {
    std::string text = discourse_words(input);
    text = restart::each_line(text, tally, &restart::apply_instead_of);
    text = value_corrections(std::move(text), tally);
    text = restart::each_line(text, tally, &restart::resolve_line);
    text = restart::each_line(text, tally, &restart::resolve_either_or);
    text = cut_offs(std::move(text), tally);
    text = steps::repeats_and_fragments(text, tally);
    return steps::compounds_and_forms(text);
}

}  // namespace sorvi_text::clean
