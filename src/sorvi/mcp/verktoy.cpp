// The four meeting tools behind tools/call.
#include <algorithm>
#include <map>

#include "json/strict.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mcp/server.h"
#include "sorvi/mcp/tekst.h"
#include "sorvi/mote/mote.h"
#include "utils/local_time.h"

namespace sorvi::mcp::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 100;
// Longest field, in scalar values, that a match shows in full; longer ones are cut to a snippet.
constexpr std::size_t kWholeField = 300;
constexpr std::size_t kBefore = 80;
constexpr std::size_t kSnippet = 200;
constexpr std::size_t kMatchesPerHit = 8;
constexpr std::string_view kEllipsis = "\u2026";

struct Search {
    Filter filter;
    bool in_transcript = false;
};

struct FilterRecord {
    std::optional<std::string> from, to, folder, query;
    std::optional<std::uint64_t> limit;
    bool in_transcript = false;
};
STRICT_JSON_RECORD(FilterRecord, SJ_FIELD(from), SJ_FIELD(to), SJ_FIELD(folder), SJ_FIELD(query), SJ_FIELD(limit),
                   SJ_FIELD(in_transcript))

Json ok(Json content) {
    // The same content goes out twice, as indented text and as structured data. With the `replace`
    // handler, invalid UTF-8 in a stored meeting becomes a replacement character instead of making
    // dump throw.
    return Json{{"content", Json::array({Json{{"type", "text"},
                                              {"text", content.dump(2, ' ', false, Json::error_handler_t::replace)}}})},
                {"structuredContent", content},
                {"isError", false}};
}

// A refused call is still a normal tool result, marked by `isError` and without structured
// content.
Json failure(std::string_view message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// The arguments as the tool's record; `with_search` also reads in_transcript.
std::variant<Search, std::string> read_arguments(const Json& arguments, bool with_search) {
    Json args = arguments.is_object() ? arguments : Json::object();
    // Removed before the read so that an in_transcript of the wrong type cannot fail a tool that
    // does not use it.
    if (!with_search) args.erase("in_transcript");
    FilterRecord r;
    auto st = strict_json::Codec<FilterRecord>::read(args, r);
    if (!st) {
        std::string what = st.error().message;
        // A JSON pointer starts with "/", which is cut off: "/limit" is shown as `limit`.
        if (!st.error().pointer.empty()) what += " at `" + st.error().pointer.substr(1) + "`";
        return "bad arguments: " + what + " in struct " + (with_search ? "Search" : "Filter");
    }
    return Search{{r.from, r.to, r.folder, r.query, r.limit}, r.in_transcript};
}

std::size_t limit_of(const Filter& f) {
    if (!f.limit) return kDefaultLimit;
    // An absent limit gives 20, 0 is raised to 1 and 500 is lowered to 100.
    return std::clamp<std::uint64_t>(*f.limit, 1, kMaxLimit);
}

// Days are taken in the computer's local time, so a meeting shortly after midnight belongs to the
// day its owner saw on the calendar.
std::optional<Date> local_day(std::int64_t unix_ms) {
    auto tm = kilde::local_calendar_time(unix_ms);
    if (!tm) return std::nullopt;
    return Date{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday};
}

// The day and folder tests.
bool passes(const ResolvedFilter& f, const kilde::LoadedMeeting& m) {
    // `none` stands for a folder that was asked for but not found, which gives an empty result and
    // not an error.
    if (f.kind == ResolvedFilter::Kind::none) return false;
    if (f.kind == ResolvedFilter::Kind::one && m.folder_id != f.folder) return false;
    // Both ends are inclusive. A meeting whose start cannot be turned into a local day is kept
    // whatever the range.
    if (f.from || f.to) {
        if (auto day = local_day(m.meta.startet)) {
            if (f.from && *day < *f.from) return false;
            if (f.to && *day > *f.to) return false;
        }
    }
    return true;
}

// Plain substring tests, so "bud" finds "budget". Both sides must already be lower-cased, and an
// empty word list accepts every text, which is how list_meetings works without a query.
bool all_words_in(const std::vector<std::string>& words, std::string_view text) {
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

std::optional<std::string> active_owner(const fs::path& data) { return eier::read_owner_state(data).aktiv; }

Json list_meetings(const fs::path& data, const Json& arguments) {
    auto args = read_arguments(arguments, false);
    if (auto* e = std::get_if<std::string>(&args)) return failure(*e);
    const Filter& f = std::get<Search>(args).filter;
    auto resolved = resolve_filter(f, kilde::load_folders(data));
    if (auto* e = std::get_if<std::string>(&resolved)) return failure(*e);
    const auto& rf = std::get<ResolvedFilter>(resolved);
    const auto words = query_words(f.query.value_or(""));
    const std::size_t limit = limit_of(f);
    Json meetings = Json::array();
    for (const auto& m : kilde::owner_meetings(data, active_owner(data))) {
        // Meetings are taken in the order owner_meetings gives them, and the limit counts only
        // those that passed the filters.
        if (meetings.size() >= limit) break;
        if (!passes(rf, m)) continue;
        // The space keeps the last word of the title and the first participant from running
        // together into a false match.
        if (!all_words_in(words, tekst::lower(m.meta.tittel + " " + m.meta.deltakere))) continue;
        meetings.push_back(kilde::summarize(m).to_json());
    }
    return ok(Json{{"meetings", std::move(meetings)}});
}

// An unknown id, another owner's meeting and an unreadable meta all give the same message, so the
// answer does not reveal that a meeting of someone else exists.
Json get_meeting(const fs::path& data, const Json& arguments) {
    std::string id;
    bool include_transcript = false;
    if (arguments.is_object()) {
        auto i = arguments.find("id");
        if (i != arguments.end() && i->is_string()) id = i->get<std::string>();
        auto t = arguments.find("include_transcript");
        include_transcript = t != arguments.end() && t->is_boolean() && t->get<bool>();
    }
    const std::string missing = "no meeting with id «" + id + "»";
    auto dir = mote::meeting_dir(data, id);
    if (!dir) return failure(missing);
    // The owner is compared before the meta, minutes or transcript are read.
    if (eier::read_folder_owner(*dir) != active_owner(data)) return failure(missing);
    auto meta = mote::lagring::read_meta(*dir);
    if (!meta) return failure(missing);
    kilde::LoadedMeeting m{std::move(*meta), kilde::folder_of(*dir), mote::referat::load(*dir)};
    std::optional<std::string> transcript;
    if (include_transcript) transcript = kilde::transcript_text(data, id);
    return ok(kilde::meeting_notes(m, std::move(transcript)).to_json());
}

struct Field {
    std::string_view name;
    std::string text;
};

// The order of the fields is also the order of the matches in a search result. Each point becomes
// a field of its own, so several tasks of one meeting can match separately.
std::vector<Field> searchable_fields(const kilde::LoadedMeeting& m) {
    std::vector<Field> out;
    out.push_back({"title", m.meta.tittel});
    std::string participants;
    for (std::size_t i = 0; i < m.meta.deltakere.size(); ++i) {
        // Participants are stored one per line and joined with commas here, so that a match reads
        // as one line.
        if (m.meta.deltakere[i] == '\n') participants += ", ";
        else participants += m.meta.deltakere[i];
    }
    out.push_back({"participants", participants});
    if (m.minutes) {
        out.push_back({"summary", m.minutes->sammendrag});
        auto points = [&](std::string_view name, const std::vector<mote::referat::Punkt>& ps) {
            // The person is added in parentheses, which lets a search for a name find the points
            // assigned to it.
            for (const auto& p : ps) out.push_back({name, p.hvem.empty() ? p.tekst : p.tekst + " (" + p.hvem + ")"});
        };
        points("decision", m.minutes->beslutninger);
        points("task", m.minutes->oppgaver);
        points("main_point", m.minutes->poeng);
    }
    return out;
}

Json search_meetings(const fs::path& data, const Json& arguments) {
    auto args = read_arguments(arguments, true);
    if (auto* e = std::get_if<std::string>(&args)) return failure(*e);
    const Search& s = std::get<Search>(args);
    const auto words = query_words(s.filter.query.value_or(""));
    // Unlike list_meetings, a search needs at least one word; a query of only white space is
    // refused as well.
    if (words.empty()) return failure("query is required");
    auto resolved = resolve_filter(s.filter, kilde::load_folders(data));
    if (auto* e = std::get_if<std::string>(&resolved)) return failure(*e);
    const auto& rf = std::get<ResolvedFilter>(resolved);

    struct Hit {
        Json value;
        std::size_t matches;
        std::int64_t startet;
    };
    std::vector<Hit> hits;
    for (const auto& m : kilde::owner_meetings(data, active_owner(data))) {
        if (!passes(rf, m)) continue;
        auto fields = searchable_fields(m);
        // The index the transcript gets if it is added next. Without one, no index in the loops
        // below reaches this value.
        std::size_t transcript_at = fields.size();
        if (s.in_transcript)
            if (auto t = kilde::transcript_text(data, m.meta.id)) fields.push_back({"transcript", std::move(*t)});
        std::string joined;
        std::vector<std::string> lowered;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            lowered.push_back(tekst::lower(fields[i].text));
            // The words may be spread over the fields, one in the title and another in a task, so
            // they are tested on the joined text. The line break keeps neighbouring fields from
            // forming a word together.
            if (i) joined += "\n";
            joined += fields[i].text;
        }
        if (!all_words_in(words, tekst::lower(joined))) continue;
        Json matches = Json::array();
        for (std::size_t i = 0; i < fields.size() && matches.size() < kMatchesPerHit; ++i) {
            // Gives at most one match per field, for the first word in query order that occurs
            // there, not the one that stands earliest in the text.
            auto w = std::find_if(words.begin(), words.end(),
                                  [&](const std::string& w) { return lowered[i].find(w) != std::string::npos; });
            if (w == words.end()) continue;
            // The transcript is always cut to a snippet, however short it is.
            const bool whole = i != transcript_at && tekst::chars(fields[i].text) <= kWholeField;
            matches.push_back(
                {{"field", fields[i].name}, {"text", whole ? fields[i].text : snippet(fields[i].text, lowered[i], *w)}});
        }
        // Counted before `matches` is moved into the hit, since the moved-from array can no longer
        // be relied on for its size.
        const std::size_t n = matches.size();
        hits.push_back({Json{{"id", m.meta.id},
                             {"title", m.meta.tittel},
                             {"start", kilde::local_time_text(m.meta.startet)},
                             {"folder", m.folder_id ? Json(*m.folder_id) : Json(nullptr)},
                             {"matches", std::move(matches)}},
                        n, m.meta.startet});
    }
    // Meetings with more matching fields come first, then the newest; full ties keep their order.
    // The limit is applied after the sort, so it drops the weakest hits and not the last ones
    // read.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.matches != b.matches) return a.matches > b.matches;
        return a.startet > b.startet;
    });
    Json results = Json::array();
    const std::size_t limit = limit_of(s.filter);
    for (std::size_t i = 0; i < hits.size() && i < limit; ++i) results.push_back(std::move(hits[i].value));
    return ok(Json{{"results", std::move(results)}});
}

Json list_folders(const fs::path& data) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto& m : kilde::owner_meetings(data, active_owner(data)))
        if (m.folder_id) ++counts[*m.folder_id];
    Json folders = Json::array();
    for (const auto& f : kilde::load_folders(data)) {
        // A folder without meetings is still listed, with 0. Counts for ids that load_folders does
        // not return are left out.
        auto it = counts.find(f.id);
        folders.push_back({{"id", f.id}, {"name", f.name}, {"meetings", it == counts.end() ? 0 : it->second}});
    }
    return ok(Json{{"folders", std::move(folders)}});
}

}  // namespace

std::optional<Json> call_tool(const fs::path& data, std::string_view name, const Json& arguments) {
    if (name == "list_meetings") return list_meetings(data, arguments);
    if (name == "get_meeting") return get_meeting(data, arguments);
    if (name == "search_meetings") return search_meetings(data, arguments);
    if (name == "list_folders") return list_folders(data);
    // None means that no such tool exists, which the caller can tell apart from a tool that ran
    // and failed.
    return std::nullopt;
}

std::optional<Date> parse_date(std::string_view t) {
    std::size_t i = 0;
    // Reads one to `max_digits` digits from the shared position and moves it on; false means that
    // no digit stood there.
    auto number = [&](std::size_t max_digits, int& out) {
        const std::size_t start = i;
        long v = 0;
        while (i < t.size() && i - start < max_digits && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
        out = int(v);
        return i > start;
    };
    Date d;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // The `i++` in the test also steps past the dash, so the next number starts right after it.
    if (!number(6, d.y) || i >= t.size() || t[i++] != '-') return std::nullopt;
    if (negative) d.y = -d.y;
    if (!number(2, d.m) || i >= t.size() || t[i++] != '-') return std::nullopt;
    if (!number(2, d.d) || i != t.size()) return std::nullopt;
    // The month is checked here, before it is used as an index into the table below.
    if (d.m < 1 || d.m > 12 || d.d < 1) return std::nullopt;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (d.y % 4 == 0 && d.y % 100 != 0) || d.y % 400 == 0;
    const int last = d.m == 2 && leap ? 29 : days[d.m - 1];
    if (d.d > last) return std::nullopt;
    return d;
}

std::variant<ResolvedFilter, std::string> resolve_filter(const Filter& f, const std::vector<kilde::Folder>& folders) {
    ResolvedFilter r;
    const std::string folder_text = f.folder.value_or("");
    // The trimmed view points into `folder_text`, which therefore has to be a named string that
    // outlives it.
    const auto folder = tekst::trim(folder_text);
    if (!folder.empty()) {
        // Starts as not found and becomes `one` on the first hit. An id must match exactly, a name
        // in any letter case, and the earliest folder in the list wins.
        r.kind = ResolvedFilter::Kind::none;
        const std::string wanted = tekst::lower(folder);
        for (const auto& x : folders) {
            if (x.id == folder || tekst::lower(x.name) == wanted) {
                r.kind = ResolvedFilter::Kind::one;
                r.folder = x.id;
                break;
            }
        }
    }
    for (auto [text, out] : {std::pair{&f.from, &r.from}, std::pair{&f.to, &r.to}}) {
        const std::string whole = text->value_or("");
        const auto t = tekst::trim(whole);
        if (t.empty()) continue;
        std::string_view head = t;
        // Cuts a time off the date: "2024-03-05T14:00" is read as "2024-03-05". If byte 10 is a
        // UTF-8 continuation byte, the cut would split a character, so the whole text goes to
        // parse_date, which refuses it.
        if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) != 0x80) head = t.substr(0, 10);
        auto d = parse_date(head);
        if (!d) return "bad date «" + std::string(t) + "»: use YYYY-MM-DD";
        *out = d;
    }
    return r;
}

std::vector<std::string> query_words(std::string_view text) {
    auto words = tekst::words(text);
    for (auto& w : words) w = tekst::lower(w);
    return words;
}

std::string snippet(std::string_view text, std::string_view lowered, std::string_view word) {
    const auto at = lowered.find(word);
    // The place of the word is counted in scalar values, because lower-casing can change the
    // number of bytes and a byte offset in `lowered` need not fit `text`. A word that is not found
    // counts as position 0.
    const std::size_t position = tekst::chars(lowered.substr(0, at == std::string_view::npos ? 0 : at));
    // A word at position 100 starts the snippet at 20; one at position 50 starts it at 0, and the
    // test keeps the unsigned subtraction from wrapping.
    const std::size_t start = position < kBefore ? 0 : position - kBefore;
    const std::size_t b = tekst::byte_offset(text, start);
    const auto rest = text.substr(b);
    const auto taken = tekst::trim(rest.substr(0, tekst::byte_offset(rest, kSnippet)));
    std::string out;
    // The leading ellipsis appears only when text was cut off in front: position 80 still starts
    // at 0 and gets none.
    if (position > kBefore) out += kEllipsis;
    out += taken;
    out += kEllipsis;
    return out;
}

}  // namespace sorvi::mcp::server
