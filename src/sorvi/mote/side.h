#pragma once
// The meeting page's record of one meeting (`MoteDetalj`): the stored
// metadata, the minutes with their layout filled, the user's notes, the
// transcript, the speakers with their colours, the two Markdown copies, the
// reading time and the feedback. Gathering it only reads.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/tilbakemelding.h"
#include "sorvi/mote/transkript.h"

namespace sorvi::mote {

// The page's fixed texts in one language.
struct Etiketter {
    std::string_view kort, beslutninger, oppgaver, apne, hovedpunkter, annet, for_, deltakere, notater, transkripsjon;
    std::string footer_plain, footer_linked;
    bool norsk = false;
};
// Norwegian when the lower-cased setting starts with "nb", "no" or "nn".
bool is_norwegian(std::string_view app_language);
Etiketter labels(bool norsk);

// "5. mars 2026"; and "5 March 2026" in English.
std::string format_date_nb(const std::tm& date);
std::string format_date(const std::tm& date, bool norsk);

// Words (runs of non-white-space) in the bullets' texts and sub-bullets.
std::size_t count_words(const std::vector<referat::Linje>& bullets);
// Whole minutes at 200 words a minute, rounded up, at least 1.
std::uint32_t reading_minutes(const referat::Referat& r);

// «Deg» first with colour 0, then the others by first appearance, colours 1 to 5 in a cycle.
std::vector<Taler> speakers_for_page(const std::vector<Replikk>& lines, const std::map<std::string, std::string>& names);

// The minutes as Markdown lines: blocks of the short summary, decisions,
// tasks, open questions and sections, each followed by an empty line.
// `headings`: "## " headings and "- [ ] " tasks.
std::vector<std::string> minutes_lines(const referat::Referat& r, bool headings, const Etiketter& l);

// What the page reads beyond the meeting store.
struct PageSources {
    std::function<std::vector<Replikk>(const std::filesystem::path&)> read_transcript;  // lagring::read_transcript when unset
    std::function<std::vector<std::string>(const referat::Referat&, bool, const Etiketter&)> minutes_markdown;
    std::function<std::string()> app_language;
    std::function<std::tm(std::int64_t unix_ms)> local_time;  // the system's zone when unset
    // Whether the signed-in owner's list holds the meeting (every one when unset).
    std::function<bool(std::string_view id)> visible;
};

struct MoteDetalj {
    MoteMeta meta;
    std::optional<referat::Referat> referat;  // layout filled
    std::string kopi;
    std::string notater;
    std::vector<Replikk> transkript;
    // The transcript reads as another language than Norwegian, for which the
    // minutes are written (referat::other_language): its decisions and
    // tasks may stand as main points.
    bool annet_sprak = false;
    std::string markdown;
    std::vector<Taler> talere;
    std::uint32_t lesetid_min = 0;
    std::optional<tilbakemelding::Tilbakemelding> tilbakemelding;
    // The tracks on disk that the page can play (regular files), the microphone's first.
    std::vector<std::string> lyd;

    // Compact JSON in declaration order.
    std::string serialize() const;
};

// The copies, from what was gathered. `folder` is the meeting folder's name when found.
std::string copy_text(const MoteMeta& meta, const referat::Referat& r, const std::tm& start, const Etiketter& l,
                      const PageSources& s);
std::string markdown_text(const MoteMeta& meta, const std::optional<referat::Referat>& r, const std::string& notes,
                          const std::vector<Replikk>& transcript, const std::optional<std::string>& folder,
                          const std::tm& start, const Etiketter& l, const PageSources& s);

// The page record of a meeting; none when there is no data folder or the id
// is invalid. A meeting whose "meta.json" cannot be read is the damaged
// record (damaged_meeting). With `lines`, the transcript holds at most that
// many of its first lines and the Markdown copy is left empty (the page
// reads the rest a page at a time and the copy when it copies); the
// speakers are those of the whole transcript.
std::optional<MoteDetalj> gather_meeting(const MoteApp& app, const PageSources& s, std::string_view id,
                                         std::optional<std::size_t> lines = std::nullopt);

// The most lines one transcript page holds.
inline constexpr std::size_t kMaxPageLines = 500;

// One page of a meeting's transcript: the lines from index `fra`, and the
// number of lines in the whole transcript.
struct TranskriptSide {
    std::uint32_t fra = 0;
    std::vector<Replikk> linjer;
    std::uint32_t i_alt = 0;
    bool operator==(const TranskriptSide&) const = default;
};
STRICT_JSON_RECORD(TranskriptSide, SJ_FIELD(fra).required(), SJ_FIELD(linjer).required(), SJ_FIELD(i_alt).required())

// `count` lines (at most kMaxPageLines) from `from`, or, with `sid`, the
// page of `count` lines that holds the line of that id (a multiple of
// `count` from the start; an unknown id gives the page at `from`). A start
// beyond the end gives no lines. None for the cases gather_meeting gives none.
std::optional<TranskriptSide> transcript_page(const MoteApp& app, const PageSources& s, std::string_view id,
                                              std::size_t from, std::size_t count, std::string_view sid = {});

// The whole «Kopier som Markdown» text of a meeting (MoteDetalj::markdown);
// none as gather_meeting.
std::optional<std::string> meeting_markdown(const MoteApp& app, const PageSources& s, std::string_view id);

}  // namespace sorvi::mote
