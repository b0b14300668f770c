/*
 * Supplies the text of five model requests, each a Norwegian system prompt paired with the JSON
 * schema of its answer. The first two draw points out of pieces of the meeting, the third rewrites
 * points that broke a rule, the fourth groups points by topic, and the last sums up minutes that
 * are already checked. Fields that the rules of a prompt describe have the same names in its
 * schema, so a rename has to be made in both. Limits on length and wording stand mostly in the
 * prompts alone, and an answer that fits its schema can still break them.
 */
#include "sorvi/mote/referat/prompts.h"

namespace sorvi::mote::referat::prompts {

// "sitat" has to be a word-for-word copy, so that it can be found again in the transcript; that is
// why the model may not correct its words or take along the S number. From "[S12 00:03] vi sender
// saken over til komiteen i morgen" the quote would start at "vi". A missing person or deadline is
// given as an empty string, not left out.
const std::string_view MAP_PROMPT = R"txt(Du lager referat fra norske møter. Du får en navneliste fra innkallingen og en bit av en automatisk transkripsjon. Transkripsjonen kan ha ordfeil, og den viser ikke hvem som snakker.
Lag tre lister:
- beslutninger: noe DETTE møtet vedtok eller ble enige om nå (en avstemning, «vedtatt», «vi er enige om»). Ikke vedtak andre har gjort før (for eksempel «Stortinget har vedtatt»), ikke planer fra regjeringen og ikke anbefalinger.
- oppgaver: bare når en person eller instans i møtet tar på seg å gjøre noe etter møtet («jeg skal sende det», «vi kommer tilbake til komiteen med svar», «X tar det»), blir bedt om noe og sier ja, eller får en oppgave i et vedtak. Tekst som leses opp fra et dokument, forslag eller ønsker i en spørsmålsrunde, hva noen «bør» eller «må» gjøre, planer eller tiltak som blir beskrevet, og ting som gjøres der og da i møtet (lese opp, dele skjermen, gi ordet), er IKKE oppgaver.
- poeng: de viktigste hovedpunktene i denne delen av møtet: et viktig faktum, argument eller svar som ble sagt. Høyst 4, og det viktigste først. Velg hovedbudskapene, ikke detaljer.
Regler:
1. Ta bare med det som faktisk blir sagt i teksten. Ikke legg til noe, ikke gjett. Tomme lister er greit.
2. «tekst» er én kort setning på bokmål i tredje person. Bruk aldri «jeg», «vi», «meg», «oss», «min», «mitt», «vår» eller «vårt» i «tekst». Bruk navn eller rolle fra navnelista bare når navnet eller rollen står i teksten rett før. Ellers skriv saken uten navn. Gjett aldri hvem som snakker.
3. «sitat» er 6 til 20 ord kopiert ordrett fra transkripsjonen, uten endringer, uten S-nummer. Ikke rett ord i sitatet.
4. Skriv navn, steder og organisasjoner slik de står i navnelista når transkripsjonen tydelig mener dem.
5. «hvem» er hvem som har ansvaret eller sa det, bare hvis det står i teksten, ellers tom streng. «frist» er tom hvis ingen frist blir sagt.
6. Hopp over møteledelse: velkomst, navneopprop, hvem som får ordet, taletid og lydanlegg.
Svar bare med JSON.)txt";

// All three lists and all fields of their items are required, so "nothing found" arrives as [] or
// "". The limit of 4 on "poeng" repeats "Høyst 4" in the prompt and must change with it; the other
// two lists have no limit. The 6 to 20 words of a quote are not checked here.
const std::string_view MAP_SCHEMA = R"txt({"type": "object", "properties": {"beslutninger": {"type": "array", "items": {"type": "object", "properties": {"tekst": {"type": "string"}, "hvem": {"type": "string"}, "sitat": {"type": "string"}}, "required": ["tekst", "hvem", "sitat"]}}, "oppgaver": {"type": "array", "items": {"type": "object", "properties": {"tekst": {"type": "string"}, "hvem": {"type": "string"}, "frist": {"type": "string"}, "sitat": {"type": "string"}}, "required": ["tekst", "hvem", "frist", "sitat"]}}, "poeng": {"type": "array", "items": {"type": "object", "properties": {"tekst": {"type": "string"}, "hvem": {"type": "string"}, "sitat": {"type": "string"}}, "required": ["tekst", "hvem", "sitat"]}, "maxItems": 4}}, "required": ["beslutninger", "oppgaver", "poeng"]})txt";

// The excerpt is picked for its words, not its meaning, so it may well hold no decision by this
// meeting. Rule 1 therefore shuts out earlier decisions by others and mere procedure, and rule 5
// gives the model an empty list as a way out.
const std::string_view WINDOW_PROMPT = R"txt(Du leser et utdrag fra et norsk møte. Utdraget er valgt fordi det har ord som «vedtatt», «enstemmig», «avstemning» eller «enige». Finn beslutninger som DETTE møtet tok i utdraget: et avstemningsresultat, noe som ble vedtatt, eller noe alle sa seg enige i.
Regler:
1. Ikke ta med vedtak andre har gjort før (for eksempel «Stortinget har vedtatt», «kommisjonen var enstemmig»), forslag som ikke ble avgjort, kommentarer om saken, prosedyre (for eksempel at man går til avstemning) eller planer.
2. «tekst» er én setning i tredje person som sier hva som ble bestemt og resultatet (for eksempel «Kommunestyret vedtok fellesforslaget enstemmig»). Si hvilket forslag med ord fra utdraget, aldri «vårt forslag». Ta med antall stemmer bare hvis det blir sagt.
3. «hvem» er organet eller gruppen som bestemte (for eksempel kommunestyret eller komiteen), ellers tom streng.
4. «sitat» er 6 til 20 ord kopiert ordrett fra utdraget, der resultatet blir sagt.
5. Finnes det ingen slik beslutning, svar med en tom liste.
Svar bare med JSON.)txt";

// An item has the same three fields as a decision in MAP_SCHEMA, so decisions from both requests
// have one shape.
const std::string_view WINDOW_SCHEMA = R"txt({"type": "object", "properties": {"beslutninger": {"type": "array", "items": {"type": "object", "properties": {"tekst": {"type": "string"}, "hvem": {"type": "string"}, "sitat": {"type": "string"}}, "required": ["tekst", "hvem", "sitat"]}}}, "required": ["beslutninger"]})txt";

// The two labels are a contract with whatever fills in "feil": the model is told what to do for
// "førsteperson" and for "navn uten dekning: X", and for no other text. X must be the name as it
// stands in "tekst", since that is what gets removed.
const std::string_view FIX_PROMPT = R"txt(Du retter referatpunkter fra et norsk møte. Hvert punkt har en «tekst», en «feil» og et utdrag fra transkripsjonen rundt punktet. Skriv «tekst» om så feilen blir borte:
- «førsteperson»: skriv i tredje person uten jeg, vi, min, vår.
- «navn uten dekning: X»: fjern X fra teksten og skriv saken uten navn eller rolle.
Ikke endre innholdet, og ikke legg til noe. Svar bare med JSON.)txt";

// "nr" ties a new text to its point. Quote, person and type are not part of the answer, so a
// rewrite can change the wording alone. The schema does not demand that all points come back.
const std::string_view FIX_SCHEMA = R"txt({"type": "object", "properties": {"punkter": {"type": "array", "items": {"type": "object", "properties": {"nr": {"type": "integer"}, "tekst": {"type": "string"}}, "required": ["nr", "tekst"]}}}, "required": ["punkter"]})txt";

// Relies on the points coming in the order they were said, so that one topic is one unbroken run.
// The topic must be repeated exactly because equal text is what joins points: three points with
// "Nytt intranett" and then two with "Pris og fremdrift" make two topics. The "Sagt i møtet" lines
// are context without a number and get no element.
const std::string_view TOPIC_PROMPT = R"txt(Du sorterer referatpunkter fra et norsk møte etter sak. Du får nummererte punkter i den rekkefølgen de ble sagt i møtet. Møtet tar én sak om gangen, så punktene om samme sak står etter hverandre. En linje som begynner med «Sagt i møtet» viser ord fra møtet mellom to punkter, for eksempel at møtet går over til en ny sak.
Regler:
1. «punkter» har ett element for hvert punkt, i rekkefølge. «nr» er punktets nummer, og «tema» er saken punktet hører til: 1 til 4 vanlige ord (for eksempel «Nytt intranett» eller «Pris og fremdrift»), uten punktum.
2. Punkter om samme sak får nøyaktig samme tema. Bytt tema bare når møtet går over til en annen sak, også når den nye saken henger sammen med den forrige, for eksempel fra status i et prosjekt til hvem som gjør hva.
3. En sak har vanligvis 2 til 6 punkter.
4. «apne_sporsmal» er numrene på punkter som sier at noe ble tatt opp, men ikke avklart eller bestemt i møtet. Tom liste hvis ingen.
5. Ikke skriv om punktene. Bare numre og temaer.
Svar bare med JSON.)txt";

// "apne_sporsmal" holds point numbers, not texts. The schema cannot tell whether a number belongs
// to a point that was sent, or whether one occurs twice.
const std::string_view TOPIC_SCHEMA = R"txt({"type": "object", "properties": {"punkter": {"type": "array", "items": {"type": "object", "properties": {"nr": {"type": "integer"}, "tema": {"type": "string"}}, "required": ["nr", "tema"]}}, "apne_sporsmal": {"type": "array", "items": {"type": "integer"}}}, "required": ["punkter", "apne_sporsmal"]})txt";

// The input must spell out "Beslutninger: ingen" and "Oppgaver: ingen" when those lists are empty,
// since rules 2 and 3 point to these exact words to stop the model from making up a decision or a
// task.
const std::string_view SUMMARY_PROMPT = R"txt(Du skriver «Kort fortalt» for et norsk møte. Du får referatet, som allerede er kontrollert mot transkripsjonen: sakene i møtet med punktene sine, beslutningene, oppgavene og åpne spørsmål.
Regler:
1. Skriv 2 til 3 korte setninger på bokmål i tredje person: hvilke saker møtet tok opp, og det viktigste som kom fram.
2. Skriv at noe ble bestemt, avtalt, valgt eller vedtatt bare når det står under «Beslutninger». Står det «Beslutninger: ingen», skriv ikke at noe ble bestemt.
3. Skriv at noen skal gjøre noe bare når det står under «Oppgaver». Står det «Oppgaver: ingen», skriv ikke at noen skal gjøre noe.
4. Bruk bare det som står i referatet. Ikke legg til noe, ikke gjett, og ikke ta med tall som ikke står der.
5. Bruk aldri «jeg», «vi», «meg», «oss», «min» eller «vår».
Svar bare med JSON.)txt";

// The limit of 2 to 3 sentences is found in the prompt only; here any string will do.
const std::string_view SUMMARY_SCHEMA = R"txt({"type": "object", "properties": {"sammendrag": {"type": "string"}}, "required": ["sammendrag"]})txt";

}  // namespace sorvi::mote::referat::prompts
