#pragma once
// The fixed patterns and word lists of the minutes, by the module that owns
// them. Each pattern is compiled once, at first use, and shared read-only;
// a pattern that does not compile stops the process. `\w` and `\b` mean the
// text engine's word class (see sorvi_text::Pattern).
#include <array>
#include <string>
#include <string_view>

#include "sorvi_text/pattern.h"

namespace sorvi::mote::referat {

// The pattern text with every `placeholder` replaced by `value`.
std::string fill_template(std::string_view tmpl, std::string_view placeholder, std::string_view value);

namespace tekst {
// Words written in lower case when a false sentence break before them is rejoined.
extern const std::array<std::string_view, 33> LOWERCASE_AFTER_BREAK;
extern const sorvi_text::LazyPattern SENTENCE_END;
extern const sorvi_text::LazyPattern FALSE_BREAK;
extern const sorvi_text::LazyPattern LINE_PREFIX;
extern const sorvi_text::LazyPattern LINE_MARKER;
extern const sorvi_text::LazyPattern NON_WORD;
}  // namespace tekst

namespace navn {
extern const sorvi_text::LazyPattern ENDS_SENTENCE;
}  // namespace navn

namespace regler {
extern const sorvi_text::LazyPattern TASK_PROMISE;
extern const sorvi_text::LazyPattern BES_WORD;
extern const sorvi_text::LazyPattern FIRST_PERSON;
extern const sorvi_text::LazyPattern NUMBER;
extern const sorvi_text::LazyPattern GOT_ASSIGNMENT;
extern const sorvi_text::LazyPattern MEETING_MECHANICS;
extern const sorvi_text::LazyPattern OPEN_QUESTION;
extern const sorvi_text::LazyPattern REPORTED_SPEECH;
extern const sorvi_text::LazyPattern COUNCIL_MEMBER;
extern const sorvi_text::LazyPattern SENTENCE_BREAK;
extern const sorvi_text::LazyPattern ALREADY_DECIDED;
extern const sorvi_text::LazyPattern DECISION_PHRASE;
extern const sorvi_text::LazyPattern DECISION_WORDS;
}  // namespace regler

namespace rydd {
// The assignment verbs of NAMED_ASSIGNEE, in alternation order.
extern const std::array<std::string_view, 36> ASSIGN_VERBS;
// The task verbs put in place of "GJOR" in the templates below; a verb with
// a particle stands before the bare verb ("setter opp" before "setter").
extern const std::array<std::string_view, 70> TASK_VERBS;
// The lists joined with "|".
std::string assign_verbs_text();
std::string task_verbs_text();

// A capitalised name of one or two words (group 1) at the start or after
// "at " / "avtalt at ", then "skal" and a word or an assignment verb (group 2).
extern const sorvi_text::LazyPattern NAMED_ASSIGNEE;
extern const sorvi_text::LazyPattern COUNTED_DECISIONS;
extern const sorvi_text::LazyPattern AT_WORD;
extern const sorvi_text::LazyPattern TASK_WORDS;
extern const sorvi_text::LazyPattern DECIDED_WORDS;
extern const sorvi_text::LazyPattern MID_SENTENCE_CAPITAL;
extern const sorvi_text::LazyPattern CONCRETE_DETAIL;
extern const sorvi_text::LazyPattern MEETING_PROCEDURE;
extern const sorvi_text::LazyPattern AMOUNT;
extern const sorvi_text::LazyPattern SMALL_TALK;
extern const sorvi_text::LazyPattern SKAL_VERB;
extern const sorvi_text::LazyPattern ADDRESSED_QUESTION;
extern const sorvi_text::LazyPattern ADDRESSED_AT_END;
extern const sorvi_text::LazyPattern HEDGE_WORDS;
extern const sorvi_text::LazyPattern DET_VERB_WORD;
extern const sorvi_text::LazyPattern THEN_VERB_NAME;
extern const sorvi_text::LazyPattern WORD_VERB_SELF;
extern const sorvi_text::LazyPattern SELF_WILL;
extern const sorvi_text::LazyPattern DEADLINE;
extern const sorvi_text::LazyPattern AGENDA_MOVE;
extern const sorvi_text::LazyPattern NOT_A_TASK;
extern const sorvi_text::LazyPattern REQUEST_ACCEPTED;
extern const sorvi_text::LazyPattern PASSIVE_TASK;
extern const sorvi_text::LazyPattern ALREADY_DONE;
extern const sorvi_text::LazyPattern AGREED_WORDS;
extern const sorvi_text::LazyPattern PROPOSAL_OR_PAST;

// Templates whose "GJOR" stands for the task verbs, and their patterns.
extern const std::string_view NAME_VERB_TEMPLATE;
extern const sorvi_text::LazyPattern NAME_VERB;
extern const std::string_view SELF_VERB_TEMPLATE;
extern const sorvi_text::LazyPattern SELF_VERB;
extern const std::string_view PROMISED_THIRD_PERSON_TEMPLATE;
extern const sorvi_text::LazyPattern PROMISED_THIRD_PERSON;
extern const std::string_view NAME_YOU_VERB_TEMPLATE;
extern const sorvi_text::LazyPattern NAME_YOU_VERB;
}  // namespace rydd

}  // namespace sorvi::mote::referat
