// Addresses spoken with dots ("ola punktum nordmann krøllalfa gmail punktum
// com", "www punktum nav punktum no"): where the words joined by spoken dots
// become an address, and where the dots are full stops of the prose around.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvi_text::commands::address {

// `spoken` is words joined by " punktum " or " prikk " (any case) that end
// where an address goes on ("krøllalfa", a last domain part). The offset at
// which the address begins: its last two words, three after "www", and of
// those only the ones after the last word a sentence ends on ("ring meg
// punktum ola krøllalfa ..."); the dots before are full stops.
std::size_t start_of(std::string_view spoken);

// The length of the domain in `spoken` (words joined by spoken dots after
// the at sign): up to its first top-level part after the first word, with
// the country codes that may follow it ("co punktum uk"); what comes after
// is prose ("firma punktum no punktum takk"). All of it when no part is a
// top-level one.
std::size_t domain_length(std::string_view spoken);

// The spoken dots written as ".".
std::string joined(std::string_view spoken);

}  // namespace sorvi_text::commands::address
