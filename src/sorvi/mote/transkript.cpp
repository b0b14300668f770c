/*
 * Reads a meeting folder's transcript, speaker map and speaker names, and repairs what is damaged
 * on the way. Each reader first tries a strict parse; when that fails, a salvage step collects
 * what still reads and hands it to platform::damaged::repair together with the damaged text.
 * read_transcript joins the two main files by line id, and speakers_of_lines turns its result and
 * the names into a speaker list. Reading can therefore write to the folder, so these calls are not
 * free of side effects.
 */
#include "sorvi/mote/transkript.h"

#include <algorithm>

#include "json/salvage.h"
#include "json/top_level.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

// "andre-12" passes, while "andre-" and "andre-1234" do not. The digits are compared as text,
// never as a number, so "andre-07" and "andre-7" are two speakers.
bool valid_speaker_id(std::string_view taler) {
    if (taler == "deg" || taler == "andre") return true;
    if (!taler.starts_with("andre-")) return false;
    const auto digits = taler.substr(6);
    return !digits.empty() && digits.size() <= 3 &&
           std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Lines by andre-2, deg and andre-1, in that order, give deg with colour 0, andre-2 with 1 and
// andre-1 with 2; a seventh speaker has 0 again. The colour follows the place in the list, not the
// id, so a new speaker early in the meeting shifts the colours of those after.
std::vector<Taler> speakers_of_lines(const std::vector<Replikk>& lines, const std::map<std::string, std::string>& names) {
    std::vector<std::string> ids;
    bool deg = false;
    for (const auto& l : lines) {
        if (l.taler.empty()) continue;
        if (l.taler == "deg") {
            deg = true;
            continue;
        }
        if (std::find(ids.begin(), ids.end(), l.taler) == ids.end()) ids.push_back(l.taler);
    }
    // Added last but put in front, since "deg" may first speak after others have been listed.
    if (deg) ids.insert(ids.begin(), "deg");
    std::vector<Taler> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = names.find(ids[i]);
        out.push_back({ids[i], it != names.end() ? it->second : std::string(), static_cast<std::uint8_t>(i % 6)});
    }
    return out;
}

}  // namespace sorvi::mote

namespace sorvi::mote::lagring {

std::optional<std::map<std::string, std::string>> parse_speaker_map(std::string_view text) {
    auto v = strict_json::parse_unique_top_level(text);
    if (!v || !v->is_object()) return std::nullopt;
    // These two are checked for their type but their values are not returned. A wrong type rejects
    // the whole text, which sends read_transcript to salvage_speakers.
    for (const char* count : {"versjon", "andre"})
        if (auto it = v->find(count); it != v->end() && !strict_json::read<std::uint32_t>(*it)) return std::nullopt;
    auto it = v->find("segmenter");
    // No "segmenter" is a valid file in which no line has a speaker yet. An empty map, rather than
    // none, keeps it from being treated as damaged.
    if (it == v->end()) return std::map<std::string, std::string>{};
    auto map = strict_json::read<std::map<std::string, std::string>>(*it);
    if (!map) return std::nullopt;
    return std::move(*map);
}

namespace {

// The speakers' names of a meeting that do not read whole: each name that
// still reads. The file is kept aside as it was before they are written in
// its place, and the window is told.
std::map<std::string, std::string> salvage_names(const fs::path& file, std::string_view text) {
    const auto s = strict_json::salvage_object(text);
    std::map<std::string, std::string> names;
    // An entry whose value is not a string is left out; the other names stay.
    if (s.object)
        for (auto it = s.object->begin(); it != s.object->end(); ++it)
            if (it->is_string()) names[it.key()] = it->get<std::string>();
    if (auto r = platform::damaged::repair(platform::own_place(file).path, "talere", names.size(),
                                           nlohmann::json(names).dump(), text);
        !r)
        platform::log::warn(mote::kTarget, "Meeting: damaged names in {} could not be kept aside ({})", file.string(),
                            r.error().message);
    return names;
}

// Who said each line, of a "talere.json" that does not read whole: each
// line's speaker that still reads whole (a damaged id names no line and no
// speaker). The file is kept aside as it was before they are written in its
// place, and the window is told.
std::map<std::string, std::string> salvage_speakers(const fs::path& file, std::string_view text) {
    const auto s = strict_json::salvage_object(text, false);
    const strict_json::Value none = strict_json::Value::object();
    const strict_json::Value& o = s.object ? *s.object : none;
    // A missing or unreadable number falls back to the given value instead of giving up the file.
    const auto count = [&](const char* key, std::uint32_t otherwise) {
        auto it = o.find(key);
        if (it == o.end()) return otherwise;
        return strict_json::read<std::uint32_t>(*it).value_or(otherwise);
    };
    // A line id: "S" and its digits.
    const auto line_id = [](std::string_view k) {
        return k.size() > 1 && k[0] == 'S' && std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::map<std::string, std::string> speakers;
    if (auto it = o.find("segmenter"); it != o.end() && it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m)
            if (line_id(m.key()) && m->is_string() && valid_speaker_id(m->get<std::string>()))
                speakers[m.key()] = m->get<std::string>();
    // The rebuilt object has the three keys that parse_speaker_map checks, in types it accepts, so
    // the file reads whole next time. "andre" is carried over as it stood and not counted again
    // from the speakers.
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    kept["versjon"] = count("versjon", 1);
    kept["segmenter"] = speakers;
    kept["andre"] = count("andre", 0);
    if (auto r = platform::damaged::repair(platform::own_place(file).path, "replikker", speakers.size(),
                                           speakers.empty() ? std::nullopt : std::optional<std::string>(kept.dump()), text);
        !r)
        platform::log::warn(mote::kTarget, "Meeting: damaged speakers in {} could not be kept aside ({})",
                            file.string(), r.error().message);
    return speakers;
}

}  // namespace

// Returns the stored text untouched when it is whole. Otherwise it goes through valid UTF-8, the
// lines that parse, and a rewritten file.
std::optional<std::string> read_transcript_text(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / kTranscriptFile);
    if (!text) return std::nullopt;
    // Written whole, every line a transcript line and the last one ended.
    bool replaced = false;
    std::string valid = strict_json::valid_utf8(*text, &replaced);
    bool damaged = replaced || (!valid.empty() && !valid.ends_with('\n'));
    // Each line gets a cursor of its own, so one that does not parse is noticed by itself. Blank
    // lines are accepted. The blank test comes first because parsing may move the cursor. An
    // unended last line is already caught above; the std::min only keeps nl within the text.
    for (std::size_t at = 0; !damaged && at < valid.size();) {
        const std::size_t nl = std::min(valid.find('\n', at), valid.size());
        TranscriptCursor one{std::string_view(valid).substr(at, nl - at)};
        if (!utils::trim(one.text).empty() && !next_transcript_line(one)) damaged = true;
        at = nl + 1;
    }
    if (!damaged) return std::move(*text);
    // Each line that still reads is kept (a byte that is no UTF-8 costs its
    // own character): the damaged file is kept aside, those lines written
    // in its place, and the window told.
    const auto lines = parse_transcript(valid);
    const std::string kept = lines.empty() ? std::string() : join_transcript_lines(lines);
    if (auto r = platform::damaged::repair(platform::own_place(meeting_dir / kTranscriptFile).path, "transkript",
                                           lines.size(), lines.empty() ? std::nullopt : std::optional<std::string>(kept), *text);
        !r) {
        platform::log::warn(mote::kTarget, "Meeting: the damaged transcript in {} could not be kept aside ({})",
                            meeting_dir.string(), r.error().message);
        // The damaged file could not be kept aside, so the caller gets the full text with its bad
        // bytes replaced, not the trimmed one: nothing is narrowed down while no copy of the
        // original exists.
        return valid;
    }
    return kept;
}

std::vector<Replikk> read_transcript(const fs::path& meeting_dir) {
    std::map<std::string, std::string> speakers;
    // The speaker map is read first, as every line below looks up its id in it. Without the file
    // the map stays empty and so does each `taler`.
    if (auto t = platform::read_own_file(meeting_dir / kSpeakersFile)) {
        if (auto m = parse_speaker_map(*t)) speakers = std::move(*m);
        else speakers = salvage_speakers(meeting_dir / kSpeakersFile, *t);
    }
    auto text = read_transcript_text(meeting_dir);
    if (!text) return {};
    auto parsed = parse_transcript(*text);
    std::vector<Replikk> out;
    out.reserve(parsed.size());
    for (auto& p : parsed) {
        Replikk r;
        // The time is what stands between the first '~' and the next ']': "~12:34]" gives "12:34".
        // If either mark is absent, `tid` stays empty.
        if (auto tilde = p.line.find('~'); tilde != std::string::npos)
            if (auto close = p.line.find(']', tilde + 1); close != std::string::npos)
                r.tid = p.line.substr(tilde + 1, close - tilde - 1);
        r.tekst = std::move(p.text);
        // Must come before the next line, which moves p.id away.
        if (auto it = speakers.find(p.id); it != speakers.end()) r.taler = it->second;
        r.sid = std::move(p.id);
        out.push_back(std::move(r));
    }
    return out;
}

std::map<std::string, std::string> read_speaker_names(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / kSpeakerNamesFile);
    if (!text) return {};
    // Anything but an object of strings, taken whole, goes to salvage_names, which keeps the
    // entries that are strings.
    auto v = strict_json::parse(*text);
    auto map = v && v->is_object() ? strict_json::read<std::map<std::string, std::string>>(*v)
                                   : strict_json::Result<std::map<std::string, std::string>>(std::unexpected(strict_json::Error{}));
    if (map) return std::move(*map);
    return salvage_names(meeting_dir / kSpeakerNamesFile, *text);
}

}  // namespace sorvi::mote::lagring
