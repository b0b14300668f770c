/*
 * Recognises text made up of subtitle credits or viewer prompts and cuts such sentences from the
 * end of a text. Signs and runs of white space are reduced to single spaces before the match, so
 * the phrases are written without punctuation. Stripping tests the sentences from the last
 * backwards and stops at the first that is no credit.
 */
#include "sorvi_text/credits.h"

#include <vector>

#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {
namespace {

const LazyPattern kPunctuation(R"([^\w\s]|_)");
const LazyPattern kWhiteSpace(R"(\s+)");

// The name after «av» must start with a capital or a digit, though the rest ignores case: «Tekst
// av Boken» matches, «tekst av boken» does not.
std::string build_credit_pattern() {
    const char* phrases[] = {
        "takk for at (?:du|dere) (?:så på|har sett på)(?: videoen| denne videoen| videoen min)?",
        "takk for å se på",
        ("(?:teksting|tekstet|undertekster|undertekst|undertekstet|tekst|oversatt|oversettelse|norske tekster) av"
         " (?-i:[A-ZÆØÅÄÖÉ0-9])\\w*(?: \\w+){0,3}"),
        "tekst(?:ing)? nrk(?: \\w+)?",
        "(?:nrk )?tekst(?:ing)? (?:nrk|tv 2|tv2)",
        "abonner på kanalen(?: min| vår)?",
        "husk å abonnere(?: på kanalen)?(?: min| vår)?",
        "lik og abonner",
    };
    const std::string joined = join_alternatives(phrases);
    const std::string group = "(?:" + joined + ")";
    return "(?i)^" + group + "(?: " + group + ")*$";
}

const LazyPattern kCredit(build_credit_pattern);

}  // namespace

const Pattern& credit_pattern() { return *kCredit; }

bool is_subtitle_credit(std::string_view text) {
    if (trim(text).empty()) return false;
    const std::string spaced = kPunctuation->replace_all(text, " ");
    const std::string single = kWhiteSpace->replace_all(spaced, " ");
    const std::string_view normalised = trim(single);
    // Text of nothing but signs, such as «...», counts as a credit; blank text does not.
    if (normalised.empty()) return true;
    return kCredit->is_match(normalised);
}

std::string strip_subtitle_credits(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (is_subtitle_credit(trimmed)) return {};
    std::vector<std::string> sentences = tokens::split_sentences(trimmed);
    while (!sentences.empty() && is_subtitle_credit(sentences.back())) sentences.pop_back();
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

}  // namespace sorvi_text
