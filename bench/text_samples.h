// Dictations the text engine's benchmarks share.
#pragma once

#include <cstddef>
#include <string>

#include "sorvi_text/pipeline.h"

namespace bench {

// About 100 words: greetings, names, brands, a self-correction, an address,
// smileys and a sign-off.
inline const char* kCloudText =
    "Hei Kari,\n\nTakk for møtet på teams i går smilefjes. Vi møtes på mandag, nei vent, på tirsdag "
    "klokka ti i Oslo. Jeg sender rapporten til ola krøllalfa firma punktum no og legger den i "
    "power office, så kan du se på tallene før fredag. Husk at fakturaen på 12 500 kroner må "
    "betales innen 17. mai. Vi bruker github og slack til prosjektet, og jeg tror jeg tror at "
    "vi rekker det. Ha en fin dag! Med vennlig hilsen per hansen. Forresten, kan du sjekke om "
    "Per og Ola kommer på samlingen i Bergen neste uke? Takk smilefjes ";

// About 100 words of a spoken work note unlike the one above: hesitations,
// a restart, repeated words, spoken numbers and layout words, radical forms,
// few names and no addresses.
inline const char* kSpokenNote =
    "ehm så jeg tenkte at vi kunne starte med budsjettet for neste år altså vi har fått inn tre "
    "tilbud og det billigste er på førtito tusen kroner eller nei førtifem tusen kroner. kari sa at "
    "hun skal snakka med leverandøren på onsdag og vi må liksom bestemme oss før fredag nytt avsnitt "
    "når det gjelder prosjektet så har vi jobba med det i to måneder og vi er ferdige med omtrent "
    "sytti prosent. jeg jeg tror vi klarer det innen første juni hvis alle bidrar ny linje "
    "spørsmålet er om vi trenger flere folk eller om vi kan leie inn konsulenter fra bergen komma "
    "og hva det vil koste eh ja ";

// About 100 words of a third kind, written for no rule in particular: a
// status message with a bullet list, a question, times and amounts, an
// English product name, one correction and few hesitations.
inline const char* kStatusMessage =
    "hei team, her er status for uka kolon kulepunkt leveransen til kunden i trondheim er klar kulepunkt "
    "testene på den nye appen går grønt men vi mangler to skjermbilder kulepunkt faktura nummer 4711 på "
    "tretten tusen fem hundre kroner er sendt eh vi har møte med Ingrid klokka halv ni på torsdag nei "
    "torsdag klokka ni og da går vi gjennom planen for neste sprint. kan noen ta ansvar for demoen på "
    "fredag spørsmålstegn jeg tror Jonas har mest oversikt over det tekniske ny linje takk for innsatsen "
    "alle sammen, dette har vært en travel uke men vi er i rute punktum mvh Siri ";

// `words` words of dictation (rounded up to whole samples of `sample`).
inline std::string dictation_of(std::size_t words, const char* sample = kCloudText) {
    std::string text;
    for (std::size_t n = 0; n < words; n += 100) text += sample;
    return text;
}

// Options of a work chat in informal style.
inline sorvi_text::pipeline::CleanOptions chat() {
    sorvi_text::pipeline::CleanOptions o;
    o.layout_kind = 2;
    o.style = 2;
    return o;
}

}  // namespace bench
