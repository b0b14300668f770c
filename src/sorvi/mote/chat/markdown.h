#pragma once
// The minutes of a meeting as lines of text: the short summary, the
// decisions, the tasks, the open questions and the themed sections, each a
// block with a heading and one empty line after it. Markdown marks headings
// "## " and tasks "- [ ] "; the plain form leaves the heading bare and
// writes tasks as "- ". Only the layout is shown; minutes stored before the
// layout existed are shown with the layout filled in on a copy.
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/mote/referat/referat.h"

namespace sorvi::mote::chat {

// The product's web address in the credit lines.
inline constexpr std::string_view kProductAddress = "https://vokra.no";

struct MinutesLabels {
    std::string_view in_short;
    std::string_view decisions;
    std::string_view tasks;
    std::string_view open_questions;
    std::string_view main_points;  // replaces a section titled "Hovedpunkter"
    std::string_view other;        // replaces a section titled "Annet"
    std::string_view before;       // label of a line's earlier wording
    // The meeting page's copy texts.
    std::string_view participants;
    std::string_view notes;
    std::string_view transcript;
    std::string_view credit;
    std::string_view credit_markdown;
    bool norwegian_dates = false;
};

extern const MinutesLabels LABELS_NB;
extern const MinutesLabels LABELS_EN;

// The lines of the minutes, without line ends; an empty text closes a
// block. The caller's record is not changed.
std::vector<std::string> minutes_markdown(const referat::Referat& referat, bool markdown, const MinutesLabels& labels);

}  // namespace sorvi::mote::chat
