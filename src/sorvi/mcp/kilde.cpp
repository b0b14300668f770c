/*
 * Reads meetings, folders and transcripts from the data folder and shapes them into the JSON that
 * the context server hands out. Loading comes first: owner_meetings pairs each meeting's metadata
 * with its folder and minutes. summarize and meeting_notes then turn such a pair into plain output
 * structs, and their to_json methods fix the key names. Files that are missing or do not read give
 * empty or absent values instead of errors. The helpers at the end format times and split
 * participant text.
 */
#include "sorvi/mcp/kilde.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "json/salvage.h"
#include "json/strict.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/tekst.h"
#include "sorvi/mote/eier_moter.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/transkript.h"
#include "utils/local_time.h"
#include "utils/text.h"

namespace sorvi::mcp::kilde {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed_or_none(std::string_view s) {
    auto t = tekst::trim(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Accepts the name under either `name` or `navn`. An entry with both keys is refused, as there is
// no rule for which one wins.
std::optional<Folder> read_folder(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = v.find("id");
    if (id == v.end() || !id->is_string()) return std::nullopt;
    auto name = v.find("name");
    auto navn = v.find("navn");
    if (name != v.end() && navn != v.end()) return std::nullopt;
    auto n = name != v.end() ? name : navn;
    if (n == v.end() || !n->is_string()) return std::nullopt;
    return Folder{id->get<std::string>(), n->get<std::string>()};
}

// Each folder that reads; one that does not costs only itself.
std::vector<Folder> read_folders(const std::vector<nlohmann::json>& list) {
    std::vector<Folder> out;
    for (const auto& e : list)
        if (auto f = read_folder(e)) out.push_back(std::move(*f));
    return out;
}

}  // namespace

// Goes through the owner's meetings only. One whose folder path cannot be resolved is still
// listed, just without folder and minutes.
std::vector<LoadedMeeting> owner_meetings(const fs::path& data, const std::optional<std::string>& owner) {
    std::vector<LoadedMeeting> out;
    for (auto& meta : mote::meetings_of_owner(data, owner)) {
        LoadedMeeting m;
        if (auto dir = mote::meeting_dir(data, meta.id)) {
            m.folder_id = folder_of(*dir);
            m.minutes = mote::referat::load(*dir);
        }
        // Moved last, since `meta.id` is needed above to find the directory.
        m.meta = std::move(meta);
        out.push_back(std::move(m));
    }
    return out;
}

// A file that cannot be read gives an empty list, which update_meeting in turn treats as no folder
// matching the requested id.
std::vector<Folder> load_folders(const fs::path& data) {
    auto text = platform::read_own_file(mote::meetings_root(data) / "mapper.json");
    if (!text) return {};
    // Of a damaged list, each folder that still reads (the program keeps the
    // file aside and tells it when it reads the list itself).
    return read_folders(strict_json::salvage_list(*text, "mapper").items);
}

// Looks at the raw JSON for this one value, so metadata with other fields that do not read can
// still yield its folder.
std::optional<std::string> folder_of(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / mote::lagring::kMetaFile);
    if (!text) return std::nullopt;
    auto v = strict_json::parse(*text);
    if (!v) return std::nullopt;
    const nlohmann::json* mappe = nullptr;
    if (v->is_object()) {
        auto it = v->find("mappe");
        if (it != v->end()) mappe = &*it;
    } else if (v->is_array()) {
        // Metadata stored as an array is read by position, with the folder as the first element.
        if (!v->empty()) mappe = &(*v)[0];
    }
    if (!mappe || !mappe->is_string()) return std::nullopt;
    const auto& s = mappe->get_ref<const std::string&>();
    // Trimming only decides whether the id is blank; the id itself is returned unchanged, so it
    // still matches by exact comparison.
    if (tekst::trim(s).empty()) return std::nullopt;
    return s;
}

std::optional<std::string> transcript_text(const fs::path& data, std::string_view meeting_id) {
    auto dir = mote::meeting_dir(data, meeting_id);
    if (!dir) return std::nullopt;
    auto text = platform::read_own_file(*dir / mote::lagring::kTranscriptFile);
    if (!text) return std::nullopt;
    // A byte that is no UTF-8 costs its own character, once the file is kept aside.
    if (!utils::is_valid_utf8(*text)) return mote::lagring::read_transcript_text(*dir);
    return std::move(*text);
}

// The default case covers each step between recording and the two end states, so a new step shows
// up as "processing" until it gets a case of its own.
std::string_view status_text(const mote::Status& s) {
    switch (s.steg) {
        case mote::Steg::tar_opp: return "recording";
        case mote::Steg::ferdig: return "done";
        case mote::Steg::feilet: return "failed";
        default: return "processing";
    }
}

// Rounds to the nearest minute: 29 s gives 0, and 90 s gives 1.5 and so 2.
std::uint32_t duration_minutes(double seconds) {
    const double m = std::round(seconds / 60.0);
    // Written as a negation so that NaN, for which every comparison is false, ends up as 0 along
    // with negative lengths. The cap below matters as well, because converting an out-of-range
    // double to an integer is undefined.
    if (!(m > 0)) return 0;
    if (m >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(m);
}

MeetingSummary summarize(const LoadedMeeting& m) {
    MeetingSummary s;
    s.id = m.meta.id;
    s.title = m.meta.tittel;
    s.start = local_time_text(m.meta.startet);
    s.duration_min = duration_minutes(m.meta.varighet_s);
    s.participants = split_participants(m.meta.deltakere);
    s.folder = m.folder_id;
    s.status = std::string(status_text(m.meta.status));
    s.has_notes = m.minutes.has_value();
    s.summary = m.minutes ? m.minutes->sammendrag : std::string();
    return s;
}

// Only the text is kept as it is. Blank owner, due, time and quote become none, which makes
// NoteItem::to_json leave their keys out.
std::vector<NoteItem> note_items(const std::vector<mote::referat::Punkt>& points) {
    std::vector<NoteItem> out;
    out.reserve(points.size());
    for (const auto& p : points)
        out.push_back({p.tekst, trimmed_or_none(p.hvem), trimmed_or_none(p.frist), trimmed_or_none(p.tid),
                       trimmed_or_none(p.sitat)});
    return out;
}

// The transcript is the caller's choice: passing none leaves it out of the result. A meeting
// without minutes keeps its three lists empty, and they still appear in the JSON as empty arrays.
MeetingNotes meeting_notes(const LoadedMeeting& m, std::optional<std::string> transcript) {
    MeetingNotes n;
    if (transcript) {
        const std::size_t cut = tekst::byte_offset(*transcript, TRANSCRIPT_CHAR_LIMIT);
        // Only a text longer than the limit has an offset short of its end, so one of exactly the
        // limit is neither cut nor marked.
        if (cut < transcript->size()) {
            transcript->resize(cut);
            n.transcript_truncated = true;
        }
        n.transcript = std::move(transcript);
    }
    n.head = summarize(m);
    if (m.minutes) {
        n.decisions = note_items(m.minutes->beslutninger);
        n.tasks = note_items(m.minutes->oppgaver);
        n.main_points = note_items(m.minutes->poeng);
    }
    n.note = std::string(NOTES_CAUTION);
    return n;
}

// A missing folder is written as null so that the key is always there, unlike the optional keys of
// NoteItem.
nlohmann::json MeetingSummary::to_json() const {
    nlohmann::json o = nlohmann::json::object();
    o["id"] = id;
    o["title"] = title;
    o["start"] = start;
    o["duration_min"] = duration_min;
    o["participants"] = participants;
    o["folder"] = folder ? nlohmann::json(*folder) : nlohmann::json(nullptr);
    o["status"] = status;
    o["has_notes"] = has_notes;
    o["summary"] = summary;
    return o;
}

nlohmann::json NoteItem::to_json() const {
    nlohmann::json o = nlohmann::json::object();
    o["text"] = text;
    if (owner) o["owner"] = *owner;
    if (due) o["due"] = *due;
    if (time) o["time"] = *time;
    if (quote) o["quote"] = *quote;
    return o;
}

// Starts from the summary's object, so a key added there turns up here too unless it is erased
// like `has_notes`.
nlohmann::json MeetingNotes::to_json() const {
    nlohmann::json o = head.to_json();
    o.erase("has_notes");
    auto items = [](const std::vector<NoteItem>& v) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& i : v) a.push_back(i.to_json());
        return a;
    };
    o["decisions"] = items(decisions);
    o["tasks"] = items(tasks);
    o["main_points"] = items(main_points);
    if (transcript) o["transcript"] = *transcript;
    if (transcript_truncated) o["transcript_truncated"] = true;
    o["note"] = note;
    return o;
}

// Division truncates toward zero, so times before 1970 need a step down: -1500 ms gives -1 with
// remainder -500, and becomes second -2.
std::optional<std::tm> local_calendar_time(std::int64_t unix_ms) {
    std::int64_t sec = unix_ms / 1000;
    if (unix_ms % 1000 < 0) --sec;
    auto tm = utils::local_tm(sec);
    // Calendar dates end at year 262,143 on both sides.
    if (!tm || tm->tm_year + 1900LL > 262'143 || tm->tm_year + 1900LL < -262'143) return std::nullopt;
    return tm;
}

// Gives ISO 8601 with the local offset, or an empty text when the date is out of range. The sign
// is printed apart from the digits: an offset of -12600 s gives a = 12600, then 3 hours and 30
// minutes, so "-03:30".
std::string local_time_text(std::int64_t unix_ms) {
    auto tm = local_calendar_time(unix_ms);
    if (!tm) return "";
    const long off = tm->tm_gmtoff;
    const long a = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", (long long)tm->tm_year + 1900,
                  tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    return buf;
}

std::vector<std::string> split_participants(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final piece.
    // "A, B;;C" gives A, B and C: the blank piece between the semicolons is dropped, and an empty
    // text gives an empty list.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != ',' && text[i] != ';') continue;
        auto piece = tekst::trim(text.substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

}  // namespace sorvi::mcp::kilde
