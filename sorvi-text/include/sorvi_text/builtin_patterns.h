// Built-in patterns shared by the layout, typography, spoken-symbol and
// identity-number stages. Each is compiled once on first use, process-wide.
#pragma once

#include "sorvi_text/pattern.h"

namespace sorvi_text::builtin {

// Spoken-symbol pass.
extern const LazyPattern SMILEY_WORD;
extern const LazyPattern SPOKEN_EMAIL;
extern const LazyPattern SPOKEN_MENTION;
extern const LazyPattern NYTT_AVSNITT;
extern const LazyPattern GREETING_PHRASE;
extern const LazyPattern GREETING_PARAGRAPH;
extern const LazyPattern AT_SIGN_ONLY;

// Layout of messages and e-mails.
extern const LazyPattern BODY_BEFORE_SIGNOFF;
extern const LazyPattern SIGNOFF_AT_END;
extern const LazyPattern EMAIL_GREETING;
extern const LazyPattern MENTION_START;
extern const LazyPattern HEI_ALLE_SAMMEN_LINE;
extern const LazyPattern HEI_ALLE_SAMMEN_END;
extern const LazyPattern GREETING_NAME;
extern const LazyPattern HEI_SANN;

// Final greeting and sign-off.
extern const LazyPattern GROUP_ADDRESSEE;
extern const LazyPattern CLOSING_WISH;
extern const LazyPattern SIGNOFF_NAME_AT_END;

// Typographic normalisation.
extern const LazyPattern SPACE_RUN;
extern const LazyPattern SPACE_BEFORE_MARK;
extern const LazyPattern COMMA_RUN;
extern const LazyPattern COMMA_BEFORE_STOP;
extern const LazyPattern DOT_RUN;
extern const LazyPattern STOP_AFTER_MARK;
extern const LazyPattern SPACES_AROUND_NEWLINE;
extern const LazyPattern NEWLINE_RUN;
extern const LazyPattern SENTENCE_START;
extern const LazyPattern ABBREV_AT_END;
extern const LazyPattern ABBREV_THEN_WORD;

// Main pass helpers: sentences of a transcript, a spoken rewrite request,
// a list line at the very start, a discourse opener.
extern const LazyPattern SENTENCE;
extern const LazyPattern REWRITE_REQUEST;
extern const LazyPattern RESTART_COMMAND;  // the whole line is a restart command
extern const LazyPattern GREETING_WORD;    // a line opening with a greeting word
extern const LazyPattern PLACEHOLDER;      // a masked phrase: U+0001, its index, U+0001
extern const LazyPattern WORD_RUN;         // a run of letters and digits
extern const LazyPattern LIST_AT_START;
extern const LazyPattern DISCOURSE_OPENER;

// The sign-off phrases as one capture group.
inline constexpr const char* SIGNOFF =
    R"((Med vennlig hilsen|Vennlig hilsen|Hilsen|Med venleg helsing|Venleg helsing|Helsing|Mvh\.?|Mdh\.?))";

}  // namespace sorvi_text::builtin
