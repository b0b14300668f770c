/*
 * Gathers what is stored about one meeting into the record its page shows, and builds the Markdown
 * and plain copies from it. gather_meeting and transcript_page both find the meeting through
 * find_meeting and read its lines through transcript_of; meeting_markdown is gather_meeting
 * without a line limit. The functions in PageSources, where set, replace the default reading,
 * layout, language and time zone. The only state kept between calls is the last transcript read,
 * guarded by a mutex and reused while its files keep their size and time.
 */
#include "sorvi/mote/side.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/base/private_file.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/sprak.h"
#include "sorvi/mote/transkript.h"
#include "sorvi_text/unicode.h"

// VOKRA_WEB_DOMAIN and VOKRA_WEB_HOME come from the build.

namespace sorvi::mote {

namespace fs = std::filesystem;

namespace {

// Indexed by `tm_mon`, which counts from 0, so 2 is "mars".
constexpr const char* kMonthsNb[] = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                                     "juli",   "august",  "september", "oktober", "november", "desember"};
constexpr const char* kMonthsEn[] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

std::size_t words_in(std::string_view text) { return sorvi_text::split_whitespace(text).size(); }

// Line breaks stand only between lines, so the text has none at its end unless the last line is
// empty.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string two(int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

// Rounds down to whole seconds also before 1970: -1 ms gives second -1 and -1000 ms also -1, where
// plain division would turn -1 ms into 0.
std::tm system_local(std::int64_t unix_ms) {
    const std::time_t t = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// Splits at commas and line breaks. The loop runs one step past the last character so that the
// final name is closed as well; blank pieces are dropped, so "A, B" followed by an empty line and
// "C" gives three names.
std::vector<std::string> participants(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != '\n') continue;
        auto piece = sorvi_text::trim(text.substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

std::vector<std::string> markdown_of(const referat::Referat& r, bool headings, const Etiketter& l,
                                     const PageSources& s) {
    return s.minutes_markdown ? s.minutes_markdown(r, headings, l) : minutes_lines(r, headings, l);
}

// Quotes and escapes plain text for the hand-built JSON in MoteDetalj::serialize.
std::string json_text(std::string_view s) { return strict_json::dump(strict_json::Ordered(std::string(s))); }

}  // namespace

// Only the first two characters count, so "nb-NO" and "NN" both match. A setting shorter than
// that, the empty one included, is not Norwegian.
bool is_norwegian(std::string_view app_language) {
    if (app_language.size() < 2) return false;
    std::string two_letters;
    for (char c : app_language.substr(0, 2)) two_letters += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return two_letters == "nb" || two_letters == "no" || two_letters == "nn";
}

// The values are matched to the fields of Etiketter by position, so a new or moved field there
// must be followed in both lists. The views point at string literals and stay valid; the two
// footers are put together here and are therefore owned strings.
Etiketter labels(bool norsk) {
    const std::string domain = VOKRA_WEB_DOMAIN;
    const std::string link = "[" + domain + "](" + std::string(VOKRA_WEB_HOME) + "?kilde=referat)";
    if (norsk)
        return {"Kort fortalt", "Beslutninger", "Oppgaver",  "Åpne spørsmål", "Hovedpunkter",
                "Annet",        "Før",          "Deltakere", "Notater",       "Transkripsjon",
                "KI-utkast laget av Vokra · " + domain, "KI-utkast laget av Vokra · " + link, true};
    return {"In short", "Decisions", "Tasks",        "Open questions", "Main points",
            "Other",    "Before",    "Participants", "Notes",          "Transcript",
            "AI draft made by Vokra · " + domain, "AI draft made by Vokra · " + link, false};
}

std::string format_date_nb(const std::tm& d) {
    return std::to_string(d.tm_mday) + ". " + kMonthsNb[d.tm_mon % 12] + " " + std::to_string(d.tm_year + 1900);
}

std::string format_date(const std::tm& d, bool norsk) {
    if (norsk) return format_date_nb(d);
    return std::to_string(d.tm_mday) + " " + kMonthsEn[d.tm_mon % 12] + " " + std::to_string(d.tm_year + 1900);
}

std::size_t count_words(const std::vector<referat::Linje>& bullets) {
    std::size_t n = 0;
    for (const auto& b : bullets) {
        n += words_in(b.tekst);
        for (const auto& u : b.under) n += words_in(u);
    }
    return n;
}

// Adding 199 before dividing rounds up: 200 words give 1 minute, 201 give 2, and the outer limit
// lifts 0 to 1. `tldr` counts only when `kort` is empty, and the tasks' deadlines are not counted.
std::uint32_t reading_minutes(const referat::Referat& r) {
    std::size_t n = words_in(r.kort.empty() ? r.tldr : r.kort);
    n += count_words(r.besluttet) + count_words(r.apne);
    for (const auto& s : r.neste_steg) n += words_in(s.hvem) + words_in(s.tekst);
    for (const auto& s : r.seksjoner) n += words_in(s.tittel) + count_words(s.punkter);
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, (n + 199) / 200));
}

// Collects the distinct speakers in order of appearance, passing over lines without one. Lines
// from "a", "deg" and "b" give "deg" colour 0, "a" colour 1 and "b" colour 2. A speaker without a
// stored name gets an empty one.
std::vector<Taler> speakers_for_page(const std::vector<Replikk>& lines, const std::map<std::string, std::string>& names) {
    std::vector<std::string> ids;
    bool deg = false;
    for (const auto& l : lines) {
        if (l.taler.empty() || std::find(ids.begin(), ids.end(), l.taler) != ids.end()) continue;
        if (l.taler == "deg") deg = true;
        ids.push_back(l.taler);
    }
    auto name_of = [&](const std::string& id) {
        auto it = names.find(id);
        return it == names.end() ? std::string() : it->second;
    };
    std::vector<Taler> out;
    if (deg) out.push_back({"deg", name_of("deg"), 0});
    std::size_t i = 0;
    for (const auto& id : ids) {
        if (id == "deg") continue;
        // The counter moves only for speakers other than "deg", so the first five get colours 1 to
        // 5 and the sixth gets 1 again.
        out.push_back({id, name_of(id), static_cast<std::uint8_t>(1 + i++ % 5)});
    }
    return out;
}

// Works on a copy because filling the layout changes the minutes, and the caller's must stay as
// they are. The fill comes first since the blocks below read the fields of the layout.
std::vector<std::string> minutes_lines(const referat::Referat& in, bool headings, const Etiketter& l) {
    referat::Referat r = in;
    referat::oppsett::fyll_oppsett(r);
    const std::string_view prefix = headings ? "## " : "";
    std::vector<std::string> lines;
    if (!r.kort.empty()) {
        lines.push_back(std::string(prefix) + std::string(l.kort));
        lines.push_back(r.kort);
        lines.emplace_back();
    }
    referat::oppsett::rows_markdown(prefix, l.for_, lines, l.beslutninger, r.besluttet, "✓ ");
    if (!r.neste_steg.empty()) {
        lines.push_back(std::string(prefix) + std::string(l.oppgaver));
        for (const auto& s : r.neste_steg) {
            // With `hvem` "Salg", `tekst` "Send tilbud" and `frist` "fredag" the line reads "- [ ]
            // Salg: Send tilbud (fredag)" when headings are on. Without an owner or a deadline
            // that part is left out with its punctuation.
            std::string t = s.hvem.empty() ? s.tekst : s.hvem + ": " + s.tekst;
            if (!s.frist.empty()) t += " (" + s.frist + ")";
            lines.push_back((headings ? "- [ ] " : "- ") + t);
        }
        lines.emplace_back();
    }
    referat::oppsett::rows_markdown(prefix, l.for_, lines, l.apne, r.apne, "");
    for (const auto& s : r.seksjoner) {
        // These two section titles are recognised by their Norwegian text and swapped for the
        // label in the page's language; other titles are shown as stored.
        std::string_view title = s.tittel;
        if (title == "Hovedpunkter") title = l.hovedpunkter;
        if (title == "Annet") title = l.annet;
        referat::oppsett::rows_markdown(prefix, l.for_, lines, title, s.punkter, "");
    }
    return lines;
}

// Parts that already are JSON, such as the metadata and the minutes' view, go in as they are,
// while plain strings must pass through json_text. Missing minutes or feedback become null, so
// each key is always there.
std::string MoteDetalj::serialize() const {
    std::string out = "{\"meta\":" + lagring::meta_compact_text(meta);
    out += ",\"referat\":" + (referat ? referat::view_text(*referat) : std::string("null"));
    out += ",\"kopi\":" + json_text(kopi);
    out += ",\"notater\":" + json_text(notater);
    out += ",\"transkript\":" + strict_json::to_text(transkript);
    out += std::string(",\"annet_sprak\":") + (annet_sprak ? "true" : "false");
    out += ",\"markdown\":" + json_text(markdown);
    // Added without a key here, unlike the other parts, so the text from serialize_view has to
    // bring its own.
    out += "," + serialize_view(talere);
    out += ",\"lesetid_min\":" + std::to_string(lesetid_min);
    out += ",\"tilbakemelding\":" + (tilbakemelding ? tilbakemelding->serialize() : std::string("null"));
    out += ",\"lyd\":" + strict_json::to_text(lyd);
    return out + "}";
}

// Uses the form without headings or task boxes. In minutes_lines each block ends with an empty
// line, which sets the footer apart from the text above it.
std::string copy_text(const MoteMeta& meta, const referat::Referat& r, const std::tm& start, const Etiketter& l,
                      const PageSources& s) {
    std::vector<std::string> lines;
    lines.push_back(meta.tittel + " (" + format_date(start, l.norsk) + ")");
    lines.emplace_back();
    for (auto& line : markdown_of(r, false, l, s)) lines.push_back(std::move(line));
    lines.push_back(l.footer_plain);
    return join(lines);
}

std::string markdown_text(const MoteMeta& meta, const std::optional<referat::Referat>& r, const std::string& notes,
                          const std::vector<Replikk>& transcript, const std::optional<std::string>& folder,
                          const std::tm& start, const Etiketter& l, const PageSources& s) {
    std::vector<std::string> lines;
    lines.push_back("# " + meta.tittel);
    lines.emplace_back();
    // The two languages differ in the time as well: "5. mars 2026 kl. 09.05" against "5 March
    // 2026, 09:05".
    std::string facts = l.norsk ? format_date_nb(start) + " kl. " + two(start.tm_hour) + "." + two(start.tm_min)
                                : format_date(start, false) + ", " + two(start.tm_hour) + ":" + two(start.tm_min);
    // Rounded to the nearest minute, so 29 s gives 0 and is left out, while 30 s gives "1 min".
    const double minutes = std::round(meta.varighet_s / 60.0);
    if (minutes >= 1) facts += " · " + std::to_string(static_cast<long long>(minutes)) + " min";
    if (folder) facts += " · " + *folder;
    lines.push_back(facts);
    if (auto people = participants(meta.deltakere); !people.empty()) {
        std::string line = std::string(l.deltakere) + ": ";
        for (std::size_t i = 0; i < people.size(); ++i) line += (i ? ", " : "") + people[i];
        lines.push_back(line);
    }
    lines.emplace_back();
    // Notes of nothing but white space get no heading.
    if (auto trimmed = sorvi_text::trim(notes); !trimmed.empty()) {
        lines.push_back("## " + std::string(l.notater));
        lines.emplace_back(trimmed);
        lines.emplace_back();
    }
    if (r)
        for (auto& line : markdown_of(*r, true, l, s)) lines.push_back(std::move(line));
    if (!transcript.empty()) {
        lines.push_back("## " + std::string(l.transkripsjon));
        for (const auto& t : transcript) lines.push_back("[" + t.tid + "] " + t.tekst);
        lines.emplace_back();
    }
    // The footer marks the draft, so it is added only when there are minutes. Without it the text
    // would end in the empty line of the last block, which is why trailing empty lines are removed
    // next.
    if (r) lines.push_back("_" + l.footer_linked + "_");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return join(lines);
}

namespace {

// The meeting's folder and record, when the id names one the owner sees.
struct Found {
    fs::path data, dir;
    MoteMeta meta;
};

// Visibility is checked before the record is read, so a hidden meeting gives the same empty answer
// as an invalid id.
std::optional<Found> find_meeting(const MoteApp& app, const PageSources& s, std::string_view id) {
    auto data = data_dir(app);
    if (!data) return std::nullopt;
    auto dir = meeting_dir(*data, id);
    if (!dir || (s.visible && !s.visible(id))) return std::nullopt;
    auto meta = lagring::read_meta(*dir);
    // A record that names another id than the one asked for is treated like an unreadable one and
    // replaced by the damaged record.
    if (!meta || meta->id != id) meta = damaged_meeting(*data, id);
    if (!meta) return std::nullopt;
    return Found{*data, *dir, std::move(*meta)};
}

// What a meeting's transcript was read from: its two files' sizes and times.
struct TranscriptStamp {
    // The folder is part of the comparison, so two meetings whose files happen to agree in size
    // and time are not taken for each other.
    fs::path dir;
    std::uintmax_t sizes[2] = {0, 0};
    fs::file_time_type times[2] = {};
    bool operator==(const TranscriptStamp&) const = default;
};

// Slot 0 is the transcript and slot 1 the speakers file, as a change in either must lead to a new
// read.
TranscriptStamp stamp_of(const fs::path& dir) {
    TranscriptStamp st{dir};
    int i = 0;
    for (auto name : {lagring::kTranscriptFile, lagring::kSpeakersFile}) {
        std::error_code ec;
        const fs::path f = dir / std::string(name);
        st.sizes[i] = fs::file_size(f, ec);
        // The largest value stands for a size that could not be read, which keeps a missing file
        // apart from an empty one of size 0.
        if (ec) st.sizes[i] = static_cast<std::uintmax_t>(-1);
        st.times[i] = fs::last_write_time(f, ec);
        ++i;
    }
    return st;
}

// The last transcript read, kept while its files are unchanged: the page
// reads a long transcript a page at a time. One read at a time, so the
// calls of one opening share it.
std::shared_ptr<const std::vector<Replikk>> transcript_of(const PageSources& s, const fs::path& dir) {
    // A set reader goes past both the cache and the lock, so it is called each time.
    if (s.read_transcript) return std::make_shared<const std::vector<Replikk>>(s.read_transcript(dir));
    static std::mutex mu;
    static TranscriptStamp last_stamp;
    static std::shared_ptr<const std::vector<Replikk>> last;
    // Held through the read itself, so a second caller waits and then finds the transcript ready.
    // The list is shared and constant: a caller can go on using it after another meeting has taken
    // its place here.
    std::lock_guard lk(mu);
    // Taken before the read. If a file changes while it is being read, the stored stamp is the
    // older one, and the next call sees a difference and reads again.
    auto now = stamp_of(dir);
    if (last && now == last_stamp) return last;
    last = std::make_shared<const std::vector<Replikk>>(lagring::read_transcript(dir));
    last_stamp = std::move(now);
    return last;
}

}  // namespace

std::optional<MoteDetalj> gather_meeting(const MoteApp& app, const PageSources& s, std::string_view id,
                                         std::optional<std::size_t> lines) {
    auto found = find_meeting(app, s, id);
    if (!found) return std::nullopt;
    const fs::path& dir = found->dir;
    MoteDetalj d;
    d.meta = std::move(found->meta);
    d.referat = referat::load(dir);
    if (d.referat) referat::oppsett::fyll_oppsett(*d.referat);
    // Without a language source the setting is empty, which gives the English labels.
    const Etiketter l = labels(is_norwegian(s.app_language ? s.app_language() : std::string()));
    const std::tm start = s.local_time ? s.local_time(d.meta.startet) : system_local(d.meta.startet);
    if (d.referat) d.kopi = copy_text(d.meta, *d.referat, start, l, s);
    d.notater = lagring::read_user_notes(dir);
    const auto all = transcript_of(s, dir);
    // Built from the whole transcript even when `lines` cuts it below, so a speaker's colour does
    // not depend on how much the page asked for.
    d.talere = speakers_for_page(*all, lagring::read_speaker_names(dir));
    std::vector<std::string_view> texts;
    texts.reserve(all->size());
    // These are views into the shared transcript, which `all` keeps alive for as long as they are
    // used.
    for (const Replikk& r : *all) texts.push_back(r.tekst);
    d.annet_sprak = referat::other_language(texts);
    // The limit is capped at the length: 200 asked of 120 stored gives 120, and no limit gives
    // all.
    d.transkript.assign(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(std::min(all->size(), lines.value_or(all->size()))));
    // Only without a limit does `d.transkript` hold every line, and the Markdown is made from it,
    // so a cut transcript never ends up in the copy.
    if (!lines) {
        std::optional<std::string> folder;
        if (d.meta.mappe) folder = mapper::find_folder(found->data, *d.meta.mappe);
        d.markdown = markdown_text(d.meta, d.referat, d.notater, d.transkript, folder, start, l, s);
    }
    // 0 means that there are no minutes, since reading_minutes gives at least 1.
    d.lesetid_min = d.referat ? reading_minutes(*d.referat) : 0;
    d.tilbakemelding = tilbakemelding::read_feedback(dir);
    for (auto name : {lagring::kMicTrack, lagring::kSystemTrack}) {
        std::error_code ec;
        const fs::path track = dir / std::string(name);
        // symlink_status does not follow links, so a link in place of a track is left out even
        // when it points to a regular file.
        if (fs::is_regular_file(fs::symlink_status(track, ec))) d.lyd.push_back(track.string());
    }
    return d;
}

std::optional<TranskriptSide> transcript_page(const MoteApp& app, const PageSources& s, std::string_view id,
                                              std::size_t from, std::size_t count, std::string_view sid) {
    auto found = find_meeting(app, s, id);
    if (!found) return std::nullopt;
    const auto shared = transcript_of(s, found->dir);
    const std::vector<Replikk>& all = *shared;
    // The lower limit also matters for the division below, which would otherwise divide by zero
    // for a `count` of 0.
    count = std::clamp<std::size_t>(count, 1, kMaxPageLines);
    if (!sid.empty()) {
        auto it = std::find_if(all.begin(), all.end(), [&](const Replikk& r) { return r.sid == sid; });
        // Whole-number division finds the start of the page: a line at index 437 with 100 to a
        // page gives 400. It uses the limited `count`, so the pages line up with what is really
        // returned.
        if (it != all.end()) from = static_cast<std::size_t>(it - all.begin()) / count * count;
    }
    TranskriptSide page;
    page.i_alt = static_cast<std::uint32_t>(all.size());
    // A start past the end becomes the length itself, which keeps the range below valid and gives
    // an empty page.
    page.fra = static_cast<std::uint32_t>(std::min(from, all.size()));
    // The last page may be short: from 950 with 100 a page and 980 lines it ends at 980.
    const std::size_t end = std::min(all.size(), page.fra + count);
    page.linjer.assign(all.begin() + page.fra, all.begin() + static_cast<std::ptrdiff_t>(end));
    return page;
}

// Passes no line limit, since with one gather_meeting leaves the Markdown empty.
std::optional<std::string> meeting_markdown(const MoteApp& app, const PageSources& s, std::string_view id) {
    auto d = gather_meeting(app, s, id);
    if (!d) return std::nullopt;
    return std::move(d->markdown);
}

}  // namespace sorvi::mote
