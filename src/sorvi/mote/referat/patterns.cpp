/*
 * Holds the regular expressions and Norwegian word lists that sort what is said in a meeting into
 * tasks, decisions, open questions and mere talk. Most patterns are literals handed straight to a
 * LazyPattern. Where a pattern takes its verbs from one of the arrays, a function builds the text:
 * the array is joined with "|" and set in by concatenation for NAMED_ASSIGNEE, or by fill_template
 * for the GJOR templates. A changed verb list thus reaches its patterns by itself, but its size
 * has to be changed here and in the header.
 */
#include "sorvi/mote/referat/patterns.h"

#include "sorvi_text/pattern.h"

namespace sorvi::mote::referat {

// Copies byte by byte until the placeholder begins at i, then writes value and skips the
// placeholder. The inserted value is not scanned again. The placeholder must not be empty, since
// its length is what moves i on after a match. Example: "(GJOR)" with "tar|sender" gives
// "(tar|sender)".
std::string fill_template(std::string_view tmpl, std::string_view placeholder, std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < tmpl.size();) {
        // substr cuts the count at the end of tmpl, so a tail shorter than the placeholder just
        // compares unequal.
        if (tmpl.substr(i, placeholder.size()) == placeholder) {
            out += value;
            i += placeholder.size();
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

namespace tekst {
const std::array<std::string_view, 33> LOWERCASE_AFTER_BREAK = {
    "ha", "er", "en", "ei", "et", "i", "på", "å", "du", "de", "vi", "han", "hun", "det", "den", "var", "ble",
    "kan", "må", "vil", "så", "om", "av", "til", "for", "med", "ut", "opp", "nå", "da", "jo", "ikke", "meg"};

// White space must follow the mark, so "3.5" holds no sentence end, and neither does the last mark
// of a text.
const sorvi_text::LazyPattern SENTENCE_END(R"re([.!?…]\s+)re");
// Group 1 is the conjunction, group 2 the word after the break: "og. Han" gives "og" and "Han".
// The leading \b keeps "sammen. Han" out, although "sammen" ends in "men". Case is ignored for the
// conjunction alone, so that \p{Lu} still demands a capital; "og. EU" does not match, as a small
// letter must come second.
const sorvi_text::LazyPattern FALSE_BREAK(R"re(\b((?i:å|og|men|at|som|fordi))\. (\p{Lu}\p{Ll}[\p{L}-]*))re");
// "[S12 00:03] Hei" gives "S12" in group 1 and "Hei" in group 2; the rest of the bracket is
// dropped.
const sorvi_text::LazyPattern LINE_PREFIX(R"re(^\[(S\d+)[^\]]*\]\s*(.*)$)re");
// Takes a small "s" only, so it finds "[s12 00:03]" in lower-cased text but not "[S12 00:03]".
const sorvi_text::LazyPattern LINE_MARKER(R"re(\[s\d+[^\]]*\])re");
const sorvi_text::LazyPattern NON_WORD(R"re([^\w]+)re");
}  // namespace tekst

namespace navn {
const sorvi_text::LazyPattern ENDS_SENTENCE(R"re([.!?:]$)re");
}  // namespace navn

namespace regler {
// The outer \b pair makes the short entries whole words: "bes" matches, "beste" does not. Both
// word orders are listed, "jeg skal" and "skal jeg".
const sorvi_text::LazyPattern TASK_PROMISE(R"re((?i)\b((jeg|vi) (skal|vil|lover|tar|sender|ettersender|følger opp|kommer (til å|tilbake))|(skal|vil) (jeg|vi)|tar (det|den|dette|ansvar\w*|på meg)|ordner (det|den|dette)|kan du|ettersen\w*|sende over|komme tilbake (til|med)|bes|får i oppdrag|i oppdrag å|legge(r)? (fram|frem)|kommer tilbake med|(skal|må) (sørge for|legge|utrede|komme))\b)re");
const sorvi_text::LazyPattern BES_WORD(R"re(\bbes\b)re");
const sorvi_text::LazyPattern FIRST_PERSON(R"re((?i)\b(jeg|meg|min|mitt|mine|vi|oss|vår|vårt|våre)\b)re");
// A separator counts only with digits after it: "3,5" is one match, "12." gives "12", and "10 000"
// gives two matches.
const sorvi_text::LazyPattern NUMBER(R"re(\d+(?:[.,]\d+)?)re");
const sorvi_text::LazyPattern GOT_ASSIGNMENT(R"re((?i)\b(har|hadde|er|ble) (fått|gitt) (\w+ )?i oppdrag\b)re");
const sorvi_text::LazyPattern MEETING_MECHANICS(R"re((?i)\b(lese (det|opp|teksten|forslaget)|les opp|dele skjerm\w*|dele (en |presentasjon)\w*|neste (lysbilde|foil|side)|gi(r)? ordet|ta ordet|slå på mikrofon\w*)\b)re");
// The counted gaps limit how far apart the words may stand: "ikke helt avklart" matches with one
// word between, while "ikke er helt endelig avklart" has three and does not.
const sorvi_text::LazyPattern OPEN_QUESTION(R"re((?i)\b(uavklar\w*|ikke (\w+ ){0,2}(avklart|bestemt|besluttet|avgjort|godkjent|klart|landet|sikker\w*|tatt stilling)|uklar\w*|usikk\w*|vet ikke|vet vi ikke|gjenstår|åpent|åpne spørsmål|må (\w+ ){0,2}(avklares|undersøkes|vurderes|finne ut)|finne ut av|hvorvidt|om vi skal|avhenger av|venter på (svar|tilbud|pris\w*)|ikke nok informasjon|(tas|ta|tar) (\w+ ){0,5}(opp )?(senere|en annen gang|på neste (forum|møte))|la (oss )?ikke bestemme|lar det ligge|får vi se|vi får se)\b)re");
// The match takes in " at" and the space after it, so what follows is the bare statement: in
// "Rådmannen mener at skolen er for liten" it ends just before "skolen". The lead-in may not cross
// a comma, so "Skolen er liten, mener rådmannen" is left alone.
const sorvi_text::LazyPattern REPORTED_SPEECH(R"re((?i)^[^,.:]{0,60}?\b(mener|sier|påpeker|forklarer|informerer om|rapporterer|understreker|fremhever|viser til|peker på|opplyser|sa|ber om)( at)?\s+)re");
const sorvi_text::LazyPattern COUNCIL_MEMBER(R"re((?i)\b(kommunestyremedlem|bystyremedlem|formannskapsmedlem|komitémedlem|varamedlem|medlem|representant)\b)re");
const sorvi_text::LazyPattern SENTENCE_BREAK(R"re([.!?]+\s)re");
// DECISION_PHRASE also matches the "er vedtatt" in "som allerede er vedtatt"; the leading "som" is
// what marks it here as a decision that is merely referred to.
const sorvi_text::LazyPattern ALREADY_DECIDED(R"re((?i)\bsom (jo |allerede |nå |da )?(er|ble|har blitt|var) (\w+ )?(vedtatt|bestemt|godkjent)\b)re");
const sorvi_text::LazyPattern DECISION_PHRASE(R"re((?i)\b((er|ble|blir|blitt) (\w+ ){0,3}vedtatt|enstemmig vedtatt|vedtatt (enstemmig|mot|med)|vedtar|vedtok|stemmer for|stemte for|vi er enige|er vi enige|ble enige|blitt enige|da gjør vi det|går for det|vi har bestemt|vi bestemmer|(er|ble) godkjent|godkjenner|godkjennes|forkastet|falt|vedtatt mot|kjører vi på|gjør vi sånn|vedtas|erklært (\w+ ){0,2}(inhabil|habil)|erklærte (\w+ ){0,3}(inhabil|habil)|erklærer (\w+ ){0,3}(inhabil|habil))\b)re");
// Works on stems and is mostly looser than DECISION_PHRASE: "avstemning" matches here alone.
// Neither contains the other, though, as "forslaget falt" matches only DECISION_PHRASE.
const sorvi_text::LazyPattern DECISION_WORDS(R"re((?i)\b(vedt\w*|enstemmig\w*|avstemning\w*|votering\w*|voter\w*|stemte|stemmer (for|mot)|stemmetegn\w*|flertall\w*|besluttet|beslutte|beslutning(en)?|bestemt oss|bestemt at|enige om|er enige|blitt enige|ble enige|enighet\w*|godkjen\w*|forkast\w*|da gjør vi det|gjør vi det sånn|lander på|går for det)\b)re");
}  // namespace regler

namespace rydd {
// The size in the type must equal the number of words: one too many does not compile, and one too
// few leaves an empty entry that would go into the joined text.
const std::array<std::string_view, 36> ASSIGN_VERBS = {
    "tar", "sender", "lager", "sjekker", "ringer", "ordner", "fikser", "skriver", "setter opp", "følger opp",
    "bestiller", "inviterer", "henter", "kaller inn", "avklarer", "undersøker", "kontakter", "tar kontakt",
    "snakker med", "går gjennom", "melder", "legger inn", "legger fram", "gir beskjed", "sier fra", "svarer",
    "deler ut", "fyller opp", "retter", "tester", "slår på", "oppdaterer", "viser", "lover", "påtar seg",
    "har påtatt seg"};
// Bare verbs such as "følger" stand beside "følger opp" to catch a split particle: "Vi følger også
// opp saken" matches SELF_VERB through "følger".
const std::array<std::string_view, 70> TASK_VERBS = {
    "tar", "sender", "lager", "sjekker", "ringer", "ordner", "fikser", "skriver", "setter opp", "setter",
    "følger opp", "bestiller", "inviterer", "henter", "kaller inn", "avklarer", "undersøker", "kontakter",
    "snakker med", "går gjennom", "melder", "legger", "gir beskjed", "sier fra", "svarer", "deler ut",
    "fyller", "retter", "tester", "slår på", "oppdaterer", "viser", "lover", "påtar seg", "booker",
    "sørger for", "spør", "finner", "kjører", "leverer", "rydder", "hører med", "kommer tilbake", "skaffer",
    "bytter", "monterer", "reparerer", "signerer", "planlegger", "forbereder", "mailer", "printer", "gjør",
    "ser på", "betaler", "kjøper", "måler", "maler", "søker", "tegner", "forteller", "minner", "bærer",
    "flytter", "stenger", "åpner", "kaller", "varsler", "purrer", "følger"};

std::string assign_verbs_text() { return sorvi_text::join_alternatives(ASSIGN_VERBS); }
std::string task_verbs_text() { return sorvi_text::join_alternatives(TASK_VERBS); }

namespace {
// The literal ends inside an open group, "(skal \p{L}+|", which the joined verbs continue and the
// last piece closes. "Rådmannen sender saken" gives "Rådmannen" and "sender". Case is ignored only
// for "avtalt at" and "at", so the name still needs its capital.
std::string named_assignee() {
    return std::string(R"re((?:^|(?i:\bavtalt at|\bat) )(\p{Lu}[\p{L}-]+(?: \p{Lu}[\p{L}-]+)?) (skal \p{L}+|)re") +
           assign_verbs_text() + ")\\b";
}
// GJOR has to stand inside a group in the template, because the joined verbs contain bare "|"
// signs that would otherwise split the whole pattern.
std::string with_task_verbs(std::string_view tmpl) { return fill_template(tmpl, "GJOR", task_verbs_text()); }
}  // namespace

const sorvi_text::LazyPattern NAMED_ASSIGNEE(&named_assignee);

const sorvi_text::LazyPattern COUNTED_DECISIONS(R"re((?i)\b(en|én|ett|to|tre|fire|fem|seks|sju|syv|åtte|ni|ti|\d+) (beslutning\w*|vedtak|ting ble (bestemt|besluttet|vedtatt|avtalt)|saker ble (bestemt|besluttet|vedtatt)|oppgave\w*)\b)re");
const sorvi_text::LazyPattern AT_WORD(R"re((?i)\b(?:og )?at\b)re");
const sorvi_text::LazyPattern TASK_WORDS(R"re((?i)\b(skal (sende|lage|sjekke|ringe|ordne|skrive|sette opp|følge opp|kontakte|snakke|undersøke|avklare|bestille|invitere|hente|teste|fikse|rette|legge|vise|svare)|oppgave\w*|ansvar\w* for|påtok|påtar|fikk i oppdrag|følger opp)\b)re");
const sorvi_text::LazyPattern DECIDED_WORDS(R"re((?i)\b(bestemt\w*|bestemte|besluttet\w*|beslutning\w*|vedtatt|vedtok|vedtak\w*|enige|enighet\w*|ble enig|avtalt|avtalte|avgjort|avgjorde|landet på|gikk inn for|valgt|valgte|godkjent|godkjente)\b)re");
// The character before the space must be a small letter or a comma, so the capital that merely
// opens a sentence is passed over: "til Oslo" matches, "Ferdig. Oslo" does not.
const sorvi_text::LazyPattern MID_SENTENCE_CAPITAL(R"re([\p{Ll},]\s+\p{Lu}\p{Ll})re");
// Digits match anywhere, even inside a word, while the listed words must stand alone. "en" and
// "ett" are left out, unlike in COUNTED_DECISIONS, so the plain article does not count as a
// detail.
const sorvi_text::LazyPattern CONCRETE_DETAIL(R"re((?i)(\d|\b(to|tre|fire|fem|seks|sju|syv|åtte|ni|ti|elleve|tolv|tretten|fjorten|femten|seksten|sytten|atten|nitten|tjue\w*|tretti\w*|førti\w*|femti\w*|seksti\w*|sytti\w*|åtti\w*|nitti\w*|hundre|tusen|million\w*|mandag|tirsdag|onsdag|torsdag|fredag|lørdag|søndag|januar|februar|mars|april|mai|juni|juli|august|september|oktober|november|desember|uke|uker|kroner|prosent)\b))re");
const sorvi_text::LazyPattern MEETING_PROCEDURE(R"re((?i)\b(møtet (startet|starter|begynte|begynner|åpnet|åpnes|ble åpnet|ble avsluttet|avsluttes|avsluttet|slutter|ble avrundet)|agenda\w*|dagsorden\w*|saksliste\w*|neste møte|ordstyrer\w*|referent\w*|pause\w*|presentasjonsrunde\w*|småprat\w*|uformell\w*|gjennom alt|takket for)\b)re");
const sorvi_text::LazyPattern AMOUNT(R"re((?i)(\d|\b(kroner|prosent)\b))re");
const sorvi_text::LazyPattern SMALL_TALK(R"re((?i)\b(helg\w*|ferie\w*|hytt\w*|været|vær|snøen|snødde|regn\w*|sola|kald\w*|kaffe\w*|kake\w*|boller|lunsj\w*|kantin\w*|bursdag\w*|trening\w*|fotball\w*|kampen|håndball\w*|cup\w*|forkjøl\w*|minstemann|barnehage\w*|ungene|velkommen|god morgen|god helg|takk for (i dag|nå|sist|møtet|praten)|ha det|vi sees|hører (dere|du) (meg|oss)|lyden|kamera\w*|mikrofon\w*|teams|penn\w*|tusj\w*|lapp(er|ene)?|god bedring|kjør forsiktig)\b)re");
const sorvi_text::LazyPattern SKAL_VERB(R"re((?i)\bskal (\p{L}+)\b)re");
const sorvi_text::LazyPattern ADDRESSED_QUESTION(R"re(,\s*(\p{Lu}\p{Ll}+)\?)re");
const sorvi_text::LazyPattern ADDRESSED_AT_END(R"re((\p{Lu}\p{Ll}+),\s*$)re");
const sorvi_text::LazyPattern HEDGE_WORDS(R"re((?i)\b(bør|burde|foreslår|forslag\w*|kanskje|ønsker|ønsket|anbefal\w*|hvis|dersom|om nødvendig|i tilfelle|husk|hver (dag|uke|måned|morgen|gang|år)|alltid|vanligvis|pleier|(jeg|vi) (\p{L}+ )?ikke|ikke (jeg|vi)|rekker ikke|kan ikke|får ikke|må (\p{L}+ ){0,2}\p{L}+es|må være)\b)re");
// Group 2 is whatever word follows, so the caller must check it: "det tar jeg" gives "jeg", but
// "det tar tid" gives "tid".
const sorvi_text::LazyPattern DET_VERB_WORD(R"re((?i)\bdet (gjør|tar|ordner|fikser) (\p{L}+))re");
const sorvi_text::LazyPattern THEN_VERB_NAME(R"re((?i:\b(?:da|så|og så)) (?i:tar|gjør|sender|ordner|fikser|lager|ringer|sjekker|skriver|følger opp|bestiller) (\p{Lu}\p{Ll}+)\b)re");
const sorvi_text::LazyPattern WORD_VERB_SELF(R"re((?i)\b(\p{L}+) (tar|ordner|fikser|sjekker|sender|lager|skriver|gjør|ringer|bestiller|følger opp|skal|kan|booker|leverer|finner) (jeg|vi)\b)re");
// One filler word at most is skipped before group 3: "jeg skal også sende" gives "sende", "jeg
// skal ikke" gives "ikke".
const sorvi_text::LazyPattern SELF_WILL(R"re((?i)\b(jeg|vi) (skal|kan|ska) (?:også |bare |da |nå |gjerne )?(\p{L}+))re");
const sorvi_text::LazyPattern DEADLINE(R"re((?i)\b(i dag|i morgen|i kveld|i ettermiddag|i løpet av (dagen|uka|uken|helga|helgen|måneden|neste uke)|innen|til (mandag|tirsdag|onsdag|torsdag|fredag|neste)|(på|neste|førstkommende|denne|til) (mandag|tirsdag|onsdag|torsdag|fredag|lørdag|søndag)|neste (uke|møte|forum|gang)|denne (uka|uken)|før (helga|helgen|jul|nyttår|påske|fredag|mandag|neste|møtet|månedsskiftet|det|vi|lunsj)|etter (møtet|lunsj)|rett etter|over (helga|helgen|nyttår)|i neste uke)\b)re");
const sorvi_text::LazyPattern AGENDA_MOVE(R"re((?i)\b((da|så) tar vi|vi tar (\p{L}+ ){0,2}(først|til slutt|etter pausen)|neste (sak|punkt)|tar (jeg |vi )?(en )?(kort )?status|vi (skal|tar) (snakke|diskutere|ta opp|se på))\b)re");
// These phrases share verbs with TASK_VERBS: "jeg tar bussen" matches SELF_VERB too, and this
// pattern tells it apart from a task.
const sorvi_text::LazyPattern NOT_A_TASK(R"re((?i)\b(tar (en )?pause|del\w* skjerm\w*|tar (toget|bussen|trikken|ferja|flyet|bilen|taxi|ferie|fri|kaffe|en kaffe|lunsj|ordet|tiden)|kan (si|fortelle|forklare|begynne|starte|vise dere)|oppgaven er)\b)re");
// Group 3 is the request and group 4 the answer: "Kan du sende rapporten? Ja" gives " sende
// rapporten" and "Ja". Because group 3 may not hold a question mark, the answer belongs to the
// question right before it.
const sorvi_text::LazyPattern REQUEST_ACCEPTED(R"re((?i)\b(kan|kunne|vil|tar|sender|fikser|ordner|booker|gidder|lager|ringer|sjekker|skriver|følger) (du|dere|noen|alle)\b([^?]{0,160})\?\s*(ja\b|jada|jepp|jo\b|klart|selvfølgelig|greit|gjerne|absolutt|ok\b|det (kan|skal|gjør|fikser|ordner|tar) (jeg|vi)|skal bli|jeg (kan|skal|tar|gjør|fikser|ordner|sender)))re");
const sorvi_text::LazyPattern PASSIVE_TASK(R"re((?i)\b((blir|skal|vil bli) (\p{L}+ )?(sendt|bestilt|ringt|fikset|ordnet|levert|lagt|oppdatert|sjekket|booket|signert|skrevet|laget|malt|byttet|kjøpt|meldt|gjort|delt|satt|hentet|montert|betalt|invitert|kalt inn)|(send|bestill|ring|fiks|ordn|lever|legg|oppdater|sjekk|book|signer|skriv|lag|mal|bytt|kjøp|meld|gjør|del|sett|hent|monter|betal|inviter|kall)es)\b)re");
const sorvi_text::LazyPattern ALREADY_DONE(R"re((?i)\b((har|hadde) (\p{L}+ ){0,2}(sendt|ringt|laget|sjekket|tatt|skrevet|bestilt|snakket|hentet|vært|gjort|ordnet|fikset|levert|lagt|booket|fått)|sendte|ringte|skrev|bestilte|hentet|ordnet|fikset|leverte|gjorde|tok|snakket|sjekket)\b)re");
const sorvi_text::LazyPattern AGREED_WORDS(R"re((?i)\b(enighet\w*|enige|vedtatt|besluttet|bestemt)\b)re");
const sorvi_text::LazyPattern PROPOSAL_OR_PAST(R"re((?i)\b(bør|burde|foreslår|foreslått|forslag\w*|kanskje|ønsk\w*|anbefal\w*|ble (\p{L}+ )?(sendt|gitt|ringt|laget|sjekket|bestilt|gjort|levert|diskutert)|har (blitt|vært)|er (ordnet|sendt|gjort|levert|bestilt|fikset))\b)re");
// A name after a full stop is not matched, so the text should come one sentence at a time. Group 1
// is a single word: "Oslo Kommune sender" gives "Kommune", where NAMED_ASSIGNEE takes both words.
const std::string_view NAME_VERB_TEMPLATE = R"re((?:^|[\p{Ll},;:]\s)(\p{Lu}\p{Ll}+) (GJOR|skal \p{Ll}+)\b)re";
const sorvi_text::LazyPattern NAME_VERB([] { return with_task_verbs(NAME_VERB_TEMPLATE); });
const std::string_view SELF_VERB_TEMPLATE = R"re((?i)\b(jeg|vi) (?:også |bare |da |nå |gjerne )?(GJOR)\b)re";
const sorvi_text::LazyPattern SELF_VERB([] { return with_task_verbs(SELF_VERB_TEMPLATE); });
// Group 1 is the named person, not the pronoun: "Ordføreren sa at han skal ringe" gives
// "Ordføreren" and "skal ringe".
const std::string_view PROMISED_THIRD_PERSON_TEMPLATE = R"re(\b(\p{Lu}\p{Ll}+) (?:sa|sier|lovet|lover) at (?:han|hun) (?:også )?(GJOR|skal \p{Ll}+|kan \p{Ll}+)\b)re";
const sorvi_text::LazyPattern PROMISED_THIRD_PERSON([] { return with_task_verbs(PROMISED_THIRD_PERSON_TEMPLATE); });
const std::string_view NAME_YOU_VERB_TEMPLATE = R"re(\b(\p{Lu}\p{Ll}+), du (GJOR|skal \p{Ll}+)\b)re";
const sorvi_text::LazyPattern NAME_YOU_VERB([] { return with_task_verbs(NAME_YOU_VERB_TEMPLATE); });
}  // namespace rydd

}  // namespace sorvi::mote::referat
