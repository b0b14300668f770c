#pragma once
// The layout of the minutes ("Kort fortalt", topic sections, decisions,
// tasks, open questions) and how it is derived from the item lists.
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote::referat::oppsett {

// At most this many topic sections after tidying.
inline constexpr std::size_t kMaxSections = 10;
// "Kort fortalt" takes at most this many sentences.
inline constexpr std::size_t kShortSentences = 3;

inline constexpr std::string_view kMainPoints = "Hovedpunkter";
inline constexpr std::string_view kOther = "Annet";

// The sentences of minutes prose: a ".", "!" or "?" ends one when white
// space follows and then an upper-case letter, a double quotation mark,
// "(", "«" or the end of the text.
std::vector<std::string> sentences(std::string_view text);

// Fills the layout from the lists, the topic sections and the open
// questions found; sets `oppsett` to the current version.
void fra_lister(Referat& r, const std::vector<Seksjon>& sections, const std::vector<Linje>& open);
// Brings the layout of minutes stored with an older version up to date.
void fyll_oppsett(Referat& r);
std::vector<Seksjon> tidy_sections(std::vector<Seksjon> sections);
std::string short_summary(std::string_view summary, std::string_view tldr);
std::string first_sentence(std::string_view text);
Linje line_from_item(const Punkt& item, bool beslutning);
Steg step_from_item(const Punkt& item);

// Appends the Markdown lines of one block of rows (nothing when there are
// none); `earlier_label` is the label of an earlier value ("Før").
void rows_markdown(std::string_view prefix, std::string_view earlier_label, std::vector<std::string>& lines,
                   std::string_view heading, const std::vector<Linje>& rows, std::string_view marker);

}  // namespace sorvi::mote::referat::oppsett
