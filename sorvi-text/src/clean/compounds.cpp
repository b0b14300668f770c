/*
 * Joins Norwegian compounds that were written apart and corrects a few fixed forms.
 * compounds_and_forms sends the text through a chain of replacements, each reading the result of
 * the one before: the VAT phrase, hyphens after names and acronyms, "e-post", plain compounds and
 * last two Danish forms. Plain compounds are joined by join_pass, which pairs a word ending in one
 * of COMPOUND_HEADS with a following word from COMPOUND_TAILS and is repeated while it still
 * changes something, up to a limit.
 */
#include <array>

#include "sorvi_text/clean.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"
#include "../word_runs.h"

namespace sorvi_text::clean::steps {

namespace {

const LazyPattern EKS_MOMS{R"((?i)\b(?:eks\.|ekskl|x) moms\b)"};
// The second word must carry a definite ending after at least three letters: "PDF filen" becomes
// "PDF-filen", while "PDF fil" is left alone.
const LazyPattern BRAND_COMPOUND{
    R"(\b([A-ZÆØÅ]{2,5}|Teams|Zoom|Slack|Excel|Outlook|Google|Facebook|Instagram|LinkedIn|Vipps|Tripletex|Fiken) ([a-zæøå]{3,}(?:et|en|ene|a))\b)"};
const LazyPattern ACRONYM_SUFFIX{R"(\b([A-ZÆØÅ]{2,5}|pdf|cv|sms|pc|tv|mva) (en|et|ene|er|ens|ets)\b)", starts::word_before_suffix,
                                Pattern::Jit::Off};
const LazyPattern E_POST{R"(\b([eE]) (post|posten|poster|postene|postadresse|postadressen)\b)"};
const LazyPattern DANISH_FORMS{R"(\b(fået|ud)\b)"};

// Words after which an acronym plus "er" is read as a plural. Elsewhere "er" is the verb: "tre PC
// er" becomes "tre PC-er", but "min PC er treg" stays.
constexpr std::array<std::string_view, 24> COUNT_WORDS = {
    "to",   "ni",   "ti",   "tre",  "fem",   "sju",   "syv",   "nye",   "få",    "fire",  "seks",  "noen",
    "alle", "mine", "dine", "åtte", "flere", "mange", "gamle", "våre",  "deres", "disse", "begge", "ingen"};
constexpr std::array<std::string_view, 24> COMPOUND_HEADS = {
    "prosjekt", "kunde",     "service", "møte",  "salgs",  "faktura",  "lager",    "styre",
    "avdelings", "bygge",    "arbeids", "tilbuds", "ordre", "leveranse", "pris",    "bil",
    "verksted", "kontor",    "regnskaps", "lønns", "personal", "drifts", "time",    "vakt"};
constexpr std::array<std::string_view, 56> COMPOUND_TAILS = {
    "leder",      "lederen",     "ledere",     "lederne",     "service",    "servicen",   "avdeling",
    "avdelingen", "avdelinger",  "møte",       "møtet",       "møter",      "rom",        "rommet",
    "system",     "systemet",    "liste",      "listen",      "lista",      "plan",       "planen",
    "senter",     "senteret",    "fører",      "føreren",     "behandler",  "medarbeider", "medarbeideren",
    "ansvarlig",  "ansvarlige",  "konsulent",  "konsulenten", "sjef",       "sjefen",     "kontor",
    "kontoret",   "nummer",      "nummeret",   "kontakt",     "kontakten",  "kontakter",  "kontaktene",
    "avtale",     "avtalen",     "avtaler",    "avtalene",    "portal",     "portalen",   "register",
    "registeret", "database",    "databasen",  "oppfølging",  "oppfølgingen", "kort",     "kortet"};
// Bounds the passes for chains. "kunde service avdeling" becomes "kundeservice avdeling" in the
// first pass and "kundeserviceavdeling" in the second; the third finds nothing to join.
constexpr int kMaxJoinPasses = 3;

bool company_form(std::string_view w) { return w == "AS" || w == "ASA"; }

bool all_lower(std::string_view w) { return detail::all_chars(w, is_lowercase); }

// A suffix test, not equality, so longer words and words joined by an earlier pass can also be the
// first half.
bool ends_with_head(std::string_view w) {
    for (std::string_view head : COMPOUND_HEADS)
        if (w.ends_with(head)) return true;
    return false;
}

std::string join_pass(std::string_view text) {
    const auto w = detail::run_spans(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        const std::string_view a = text.substr(w[i].first, w[i].second - w[i].first);
        const std::string_view b = text.substr(w[i + 1].first, w[i + 1].second - w[i + 1].first);
        // The words must be exactly one byte apart and that byte a space; a comma, hyphen, newline
        // or double space keeps them separate.
        if (w[i + 1].first != w[i].second + 1 || text[w[i].second] != ' ') continue;
        if (!ends_with_head(a) || !detail::contains(COMPOUND_TAILS, b) || !all_lower(a)) continue;
        // Copies up to the end of the first word and resumes at the start of the second, which
        // drops just the space.
        out.append(text.substr(copied, w[i].second - copied));
        copied = w[i + 1].first;
        // The second word is used up here, so it can start another join only in the next pass.
        ++i;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::string compounds_and_forms(std::string_view input) {
    std::string text = EKS_MOMS->replace_all(input, "eks. moms");
    text = BRAND_COMPOUND->replace_all(text, [](const Captures& m) {
        // "AS" and "ASA" fit the acronym class but are company forms, so the match is returned
        // unchanged.
        if (company_form(m[1])) return std::string(m[0]);
        return std::string(m[1]) + "-" + std::string(m[2]);
    });
    text = ACRONYM_SUFFIX->replace_all(text, [](const Captures& m) {
        if (company_form(m[1])) return std::string(m[0]);
        if (m[2] == "er") {
            const std::string prev = detail::last_word_before(m.subject(), m.start());
            const bool count = detail::contains(COUNT_WORDS, prev) || detail::all_chars(prev, detail::is_ascii_digit);
            if (!count) return std::string(m[0]);
        }
        return std::string(m[1]) + "-" + std::string(m[2]);
    });
    text = E_POST->replace_all(text, [](const Captures& m) { return std::string(m[1]) + "-" + std::string(m[2]); });
    for (int pass = 0; pass < kMaxJoinPasses; ++pass) {
        std::string next = join_pass(text);
        if (next == text) break;
        text = std::move(next);
    }
    // The pattern matches two words only, so whatever is not "fået" is "ud".
    return DANISH_FORMS->replace_all(text, [](const Captures& m) { return std::string(m[1] == "fået" ? "fått" : "ut"); });
}

}  // namespace sorvi_text::clean::steps
