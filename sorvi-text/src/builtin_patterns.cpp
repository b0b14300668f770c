/*
 * Defines the regular expressions that recognise parts of Norwegian dictated text: greetings,
 * sign-offs, spoken e-mail addresses, untidy spacing, sentence starts, abbreviations and spoken
 * commands. Each is a LazyPattern made from a string or a builder function, some with a starts::
 * function or Jit::Off besides. Context such as a sentence boundary is often captured so that a
 * replacement can put it back, so changing the number or order of groups changes what callers
 * read.
 */
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/starts.h"

#include <string>

namespace sorvi_text::builtin {
namespace {
std::string build_body_before_signoff() { return std::string(R"(([^.!?\n])\n\n)") + SIGNOFF; }
std::string build_signoff_at_end() {
    // A name word needs at least two characters, so a lone initial is not taken as a name. The
    // leading class swallows blanks, dots and commas before the sign-off, so a replacement must
    // supply its own separator.
    return std::string(R"((?i)[\s.,]*\b)") + SIGNOFF + R"(,? ([\p{L}][\p{L}-]+(?: [\p{L}][\p{L}-]+)?)\.?\s*$)";
}
}  // namespace

const LazyPattern SMILEY_WORD(R"((?i)(,?)[ \t]*\bsmilefjes\b([ \t]*,)?)");
// "post punktum salg krøllalfa firma punktum no" gives the groups "post punktum salg" and "firma
// punktum no": spoken dots are still words there. The closed list of endings decides where the
// address stops.
const LazyPattern SPOKEN_EMAIL(
    R"((?i)\b((?:[\w.+-]+ (?:punktum|prikk) )*[\w.+-]+),?[ \t]+(?:krøll[- ]?alfa|alfa[- ]?krøll)(?:-?tegn)?,?[ \t]+((?:[\w-]+(?:\.| (?:punktum|prikk) ))+(?:no|com|net|org|io|ai|dk|se|fi|is|nl|de|fr|es|eu|uk|us|ca|ch|at|be|pl|co|app|dev|me|info|biz|nu|edu|gov|online|shop|tech|cloud|email))\b)");
const LazyPattern SPOKEN_MENTION(R"((^|[.!?][ \t]+|\n)(?i:(?:krøll[- ]?alfa|alfa[- ]?krøll)(?:-?tegn)?),? (\p{Lu}[\w-]*))", starts::sentence_breaks);
const LazyPattern NYTT_AVSNITT(R"((?i)\bnytt avsnitt\b)");
const LazyPattern GREETING_PHRASE(R"(^(?i:Heisann|Hei hei|Hei|Hallo|God morgen|God dag|God kveld)\b[^\n.!?:]{0,40}$)");
const LazyPattern GREETING_PARAGRAPH(R"(^([^\n]{1,40}[,!])\n\n(\p{L}))");
const LazyPattern AT_SIGN_ONLY(R"((?i)^\s*(?:krøll[- ]?alfa|alfa[- ]?krøll)(?:-?tegn)?[.!]?\s*$)", nullptr, Pattern::Jit::Off);

const LazyPattern BODY_BEFORE_SIGNOFF(build_body_before_signoff);
const LazyPattern SIGNOFF_AT_END(build_signoff_at_end);
const LazyPattern EMAIL_GREETING(R"((?i)^(Heisann|Hei|Hallo|Kjære)(?:,)?(?: ([\p{L}][\p{L}-]*))?[.,!]?\s+)");
const LazyPattern MENTION_START(R"(^(@[\p{L}][\p{L}-]*) (\p{Ll}))", nullptr, Pattern::Jit::Off);
const LazyPattern HEI_ALLE_SAMMEN_LINE(R"(^((?i:hei|hallo)) (alle sammen),?(\n|$))", nullptr, Pattern::Jit::Off);
const LazyPattern HEI_ALLE_SAMMEN_END(R"(^((?i:hei|hallo)) (alle sammen)([.!]))", nullptr, Pattern::Jit::Off);
const LazyPattern GREETING_NAME(
    R"(^((?:[EeØøÆæ]h+m*|[Ee]hm+)[,.]? )?(Hei|Heisann|Hallo|hei|heisann|hallo) ([\p{L}][\p{L}-]+)([,.!]?) ?)", nullptr, Pattern::Jit::Off);
const LazyPattern HEI_SANN(R"((?i)^hei,? sann([,.!]?)(\s+)([\p{L}][\p{L}-]*))");

const LazyPattern GROUP_ADDRESSEE(R"(^(?:(?i:alle sammen|alle|folkens|dere)\b|[\p{Lu}][\p{L}-]* og\b))");
// The lazy first group ends at the earliest mark after which the whole rest is a wish: "Takk. Ha
// en fin dag!" splits into "Takk.", "Ha en fin dag" and "!".
const LazyPattern CLOSING_WISH(
    R"((?s)^(.*?[.!?])\s+(Ha (?:en|ei|et) (?:(?:riktig|veldig|fortsatt|kjempe) ?)?(?:fin|fint|god|godt|flott|strålende|deilig|kjempefin|kjempegod)e? (?:dag|helg|kveld|uke|tur|jul|sommer|ferie|påske)(?: videre)?|Ha det (?:bra|fint|godt))([.!])$)");
const LazyPattern SIGNOFF_NAME_AT_END(
    R"((?s)^(.*?)([.!?,])?\s+((?i:med vennlig hilsen|vennlig hilsen|beste hilsen|hilsen|mvh\.?|mdh\.?)) ([\p{Lu}][\p{L}-]*(?: [\p{Lu}][\p{L}-]*){0,2})[.!]?$)");

const LazyPattern SPACE_RUN(R"([ \t]+)");
const LazyPattern SPACE_BEFORE_MARK(R"( +([,.!?:;]))", starts::spaces_before_sign);
const LazyPattern COMMA_RUN(R"(,{2,})");
const LazyPattern COMMA_BEFORE_STOP(R"(,([.!?]))");
const LazyPattern DOT_RUN(R"(\.{2,})");
const LazyPattern STOP_AFTER_MARK(R"(([!?])\.)");
const LazyPattern SPACES_AROUND_NEWLINE(R"( *\n *)");
// Sees only newlines that touch, so blanks between them must be gone first. Two newlines, a
// paragraph break, do not match.
const LazyPattern NEWLINE_RUN(R"(\n{3,})");
const LazyPattern SENTENCE_START(R"((^|[.!?]\s+|\n(?:- )?|\n\d+\. )([\p{Ll}]))", starts::sentence_breaks);
const LazyPattern ABBREV_AT_END(
    R"((?:\b(?:kl|eks|ekskl|inkl|ca|nr|tlf|bl\.a|f\.eks|org\.nr|jf|ev|evt|mva|pst|osv|m\.fl|o\.a|t\.o|t\.o\.m|f\.o\.m|ref|dvs|pga|mht|iht|ift|ifm)\.)$)");
const LazyPattern ABBREV_THEN_WORD(
    R"(\b(?:((?i:bl\.a|f\.eks|pga|dvs|kl|jf|mht|iht|ift|ifm|t\.o\.m|f\.o\.m)\.)|((?i:ca|inkl|ekskl|evt)\.)) (\p{Lu}\p{Ll}*)\b)");

// Matches an empty string at the end of the text, which a loop over sentences has to allow for.
const LazyPattern SENTENCE(R"([^.!?…]*(?:[.!?…]+|$))");
// "høfligere" must stand before "høflig": nothing after the group demands a word end, so the
// shorter form would match first and leave "ere" behind.
const LazyPattern REWRITE_REQUEST(
    R"((?i)(^|[.!?] )(?:(?:eh|ehm|øh|og)[, ]+)?(?:kan du )?(?:skriv|gjør|lag) (?:det|dette|denne|den|teksten|meldingen|e-posten|mailen)(?: litt)?(?: mer)? (formelt|formell|uformelt|uformell|høfligere|høflig|vennligere|kortere)[.!]?)", starts::sentence_breaks);
const LazyPattern LIST_AT_START("^\n- ");
const LazyPattern RESTART_COMMAND(R"((?i)^(?:(?:start|begynn) på nytt|stryk alt|slett alt)[.!]?$)", nullptr, Pattern::Jit::Off);
const LazyPattern GREETING_WORD(R"(^(?:Hei|Hallo|Heisann|Kjære)\b)", nullptr, Pattern::Jit::Off);
const LazyPattern PLACEHOLDER("\x01(\\d+)\x01");
const LazyPattern WORD_RUN(R"([\p{L}\p{N}]+)");
const LazyPattern DISCOURSE_OPENER(R"((^|\n)(?:Altså|Ok|OK|Okei|Okay|Ok da|Okei da)(?:,? så)?,?\s+(\p{L}))", starts::sentence_breaks);

}  // namespace sorvi_text::builtin
