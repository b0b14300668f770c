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

// `words` words of dictation (rounded up to whole samples).
inline std::string dictation_of(std::size_t words) {
    std::string text;
    for (std::size_t n = 0; n < words; n += 100) text += kCloudText;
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
