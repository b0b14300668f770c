#pragma once
// The rules every candidate minutes item goes through, and the text measures
// they rest on: content stems, overlaps, the quote check, length, decision,
// number and small-talk tests, and the orders of items. All pure functions.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/referat/tekst.h"

namespace sorvi::mote::referat {

using StemSet = std::unordered_set<std::string>;

// What the minutes prompts are told about the meeting.
struct MinutesContext {
    std::string tittel;
    std::vector<std::pair<std::string, std::string>> deltakere;  // name, description
    std::vector<std::string> steder;
    std::vector<std::string> organisasjoner;
    std::vector<std::string> saker;
    std::vector<std::string> rettenavn;  // not shown in the context block
};

// The context text that opens every minutes prompt.
std::string context_block(const MinutesContext& context);

// A name and the whole words and word beginnings that point to it, all in
// the normalised lower-case form of `tekst::words`.
struct KeywordGroup {
    std::string name;
    std::unordered_set<std::string> words;
    std::unordered_set<std::string> stems;
};

struct KeywordHit {
    const KeywordGroup* group;
    std::vector<std::string> words;  // in list order, with repeats
};

// Every group, in order, that the words hit, with the words that hit it.
std::vector<KeywordHit> keyword_hits(const std::vector<KeywordGroup>& groups, const std::vector<std::string>& words);

namespace regler {

extern const std::array<std::string_view, 119> STOP_WORDS;

StemSet stems(std::string_view text);
std::size_t count_shared(const StemSet& a, const StemSet& b);
double stem_overlap(const StemSet& a, const StemSet& b);
double word_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool shares_stem(std::string_view a, std::string_view b);
// More than two shared stems and a stem overlap of at least 0.7.
bool same_content(std::string_view a, std::string_view b);
bool same_item(const Punkt& a, const Punkt& b);

// Where a quote stands in the transcript key.
QuoteStatus quote_status(std::string_view key, std::string_view quote);
bool too_long(std::string_view text);
// A decision of this meeting (not one decided earlier).
bool is_decided(std::string_view text);
// The text before the first " at ".
std::string main_clause(std::string_view text);
// "sjekk tallet: N" for each number of the text the source does not hold.
std::vector<std::string> number_flags(std::string_view text, std::string_view source);
std::optional<std::string> topic_title(std::string_view text);
std::string clean_title(std::string_view text);

std::vector<KeywordHit> name_hits(std::string_view text, const std::vector<KeywordGroup>& groups);
bool hits_group(const KeywordGroup& group, const std::vector<std::string>& words);

// The items without repeats (same line, much the same quote); the first stays.
std::vector<Punkt> drop_repeats(const std::vector<Punkt>& items);

}  // namespace regler

namespace rydd {
// 0 small talk or bare procedure, 1 procedure with a concrete detail,
// 2 substance.
int talk_kind(std::string_view text);
}  // namespace rydd

// Decisions, then tasks (each by line, unplaced last), then points as they came.
void order_items(std::vector<Punkt>& items);
// Indices with a position first, by position; stable otherwise.
void order_by_position(std::vector<std::size_t>& indices, const std::vector<std::optional<std::size_t>>& positions);
// Appends an empty line and the labelled list (or "<label>: ingen").
void push_list_block(std::vector<std::string>& lines, std::string_view label, const std::vector<std::string>& items);

namespace tekst {
// Item kinds of a model answer.
enum class AnswerKind { Decision = 0, Task = 1, Point = 2 };
// One item of a model answer as a `Punkt`, its quote checked and placed on
// the line that holds most of it. Never fails.
Punkt read_answer_item(const QuoteIndex& index, const nlohmann::json& value, AnswerKind kind);
// The texts of the lines from `before` lines ahead of the index to one past it.
std::string window_text(const std::vector<TranscriptLine>& lines, std::optional<std::size_t> index, std::size_t before);
}  // namespace tekst

}  // namespace sorvi::mote::referat
