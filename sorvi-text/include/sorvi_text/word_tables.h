// The word tables derived at set-up from Debian data packages (see
// tools/derive_word_tables.py), embedded as they stand. Each opens with "#"
// lines naming its sources and licences.
#pragma once

#include <string_view>

namespace sorvi_text::tables {

// Common lower-case words, one a line.
std::string_view known_words();
// Radical bokmål forms: "kind<TAB>form" rows.
std::string_view moderat_main();
// Place names and given names in the built-in vocabulary's table format.
std::string_view places();
std::string_view first_names();

}  // namespace sorvi_text::tables
