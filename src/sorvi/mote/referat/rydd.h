#pragma once
// Clean-up of the minutes' prose: the summary loses first-person sentences,
// sentences with numbers the source does not hold and sentences that claim
// decisions, tasks or counts the lists do not back. Also the two section
// operations that fold a thin topic section into a neighbour.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/referat/regler.h"
#include "sorvi_text/pattern.h"

namespace sorvi::mote::referat::rydd {

// At most this many summary sentences are kept.
inline constexpr std::size_t kSummarySentences = 5;

std::string clean_summary(std::string_view summary, std::string_view source);

struct KeptText {
    std::string text;
    std::size_t removed = 0;
};
// `tasks` hold the owner and the text joined by one space.
KeptText drop_unbacked_claims(std::string_view summary, const std::vector<std::string>& decisions,
                              const std::vector<std::string>& tasks);
bool claim_backed(std::string_view claim, const std::vector<std::string>& items);

struct Likeness {
    std::optional<double> previous;
    std::optional<double> next;
};
Likeness neighbour_likeness(const std::vector<Seksjon>& sections, std::size_t i);
double section_likeness(const StemSet& stems, const Seksjon& section);

enum class Fold { IntoPrevious, IntoNext };
// Removes section i; its lines go after the previous section's lines or
// before the next one's. The neighbour must exist.
void fold_section(std::vector<Seksjon>& sections, std::size_t i, Fold direction);

}  // namespace sorvi::mote::referat::rydd

namespace sorvi::mote::referat::sky {
// "Først 45 000 kroner" gives "45 000 kroner": a leading word for "earlier"
// (først, før, tidligere, opprinnelig) with an optional colon is taken off.
std::string strip_earlier_prefix(std::string_view earlier);
}  // namespace sorvi::mote::referat::sky

namespace sorvi::mote::referat::rydd {

// Capitalised words that are never a person.
extern const std::array<std::string_view, 46> NOT_NAMES;
// Verbs after "skal" that make no task.
extern const std::array<std::string_view, 11> NON_TASK_VERBS;
// First words that make "<word> <verb> jeg/vi" a question or a condition.
extern const std::array<std::string_view, 19> QUESTION_LEAD_WORDS;
// Words after "det gjør/tar/ordner/fikser" that name no owner.
extern const std::array<std::string_view, 23> NOT_OWNER_WORDS;

// The owner of a point that the transcript shows someone took on: none (no
// task), an empty text (a task without a named owner) or a name said.
std::optional<std::string> find_owner(std::string_view quote, std::string_view source, std::string_view text,
                                      std::string_view names_text, const std::vector<std::string>& participants);
// The word is a participant's, or the text addresses it, thanks it or has it
// inside a sentence outside a run of capitalised words.
bool looks_like_name(std::string_view word, std::string_view text, const std::vector<std::string>& participants);
bool no_new_task(std::string_view sentence);
bool asks_who(std::string_view text, std::size_t position);
// The name of a NAMED_ASSIGNEE match, unless it is no person or no task.
std::optional<std::string> assignee_name(const sorvi_text::Captures& match);
bool has_task_verb(std::string_view text);
std::optional<std::string> keep_named_owner(const std::optional<std::string>& owner, std::string_view names_text,
                                            const std::vector<std::string>& participants,
                                            const std::vector<std::string>& window_words);
std::optional<std::string> owner_or_listed(const std::optional<std::string>& owner, std::string_view fallback,
                                           const std::vector<std::string>& window_words);
// The owner widened to the one participant whose name holds all its words.
std::string full_name(const std::vector<std::string>& participants, std::string_view owner);

}  // namespace sorvi::mote::referat::rydd
