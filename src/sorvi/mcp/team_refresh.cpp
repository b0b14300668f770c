// The team folders refresh: two remote procedures into "team.json", the
// unfile pass and the page's event.
#include <cmath>
#include <limits>

#include "platform/base/bounded_json.h"
#include "platform/shell/events.h"
#include "sorvi/dict_store/bedrift.h"
#include "sorvi/mcp/endring.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mcp/tekst.h"
#include "sorvi/mcp/tilgang.h"
#include "sorvi/mote/eier_moter.h"
#include "sorvi/mote/mote.h"

namespace sorvi::mcp::team {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// None means the member is absent or not a string. A string of only white space gives an empty
// value instead, so callers that need content also test for empty.
std::optional<std::string> text_at(const Json& o, std::string_view key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return std::string(tekst::trim(it->get_ref<const std::string&>()));
}

std::string trimmed_or_empty(const Json& o, std::string_view key) { return text_at(o, key).value_or(""); }

// The fallback is used when the first member is absent, not a string or blank. A row with tittel "
// " and a note with title "Budget" give "Budget"; with neither, the result is empty.
std::string non_blank(const Json& o, std::string_view key, const Json& fallback_obj, std::string_view fallback_key) {
    auto t = text_at(o, key);
    if (t && !t->empty()) return *t;
    return text_at(fallback_obj, fallback_key).value_or("");
}

// A non-negative whole number capped at `cap`; anything else gives 0.
std::uint64_t whole_number(const Json& o, std::string_view key, std::uint64_t cap) {
    if (!o.is_object()) return 0;
    auto it = o.find(key);
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), cap);
    // The JSON parser stores non-negative integers as unsigned, so parsed input reaches this
    // branch only with negatives. The sign is tested before the conversion to unsigned, where -1
    // would become huge and come out as `cap`.
    if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : std::min<std::uint64_t>(it->get<std::int64_t>(), cap);
    // Strings, booleans and floating-point numbers end here, 12.0 included.
    return 0;
}

// Keeps the order of the array. A point needs text to be kept, while a missing owner or due date
// only becomes an empty string.
std::vector<TeamPunkt> point_rows(const Json& notat, std::string_view key) {
    std::vector<TeamPunkt> out;
    if (!notat.is_object()) return out;
    auto it = notat.find(key);
    if (it == notat.end() || !it->is_array()) return out;
    for (const auto& row : *it) {
        if (!row.is_object()) continue;
        auto text = text_at(row, "text");
        if (!text || text->empty()) continue;
        out.push_back({*text, trimmed_or_empty(row, "owner"), trimmed_or_empty(row, "due")});
    }
    return out;
}

// A successful answer of a procedure: `res` "ok" in an object.
bool answered_ok(const Json& v) { return v.is_object() && text_at(v, "res") == "ok"; }

// `missing` is kept apart from `failed` because refresh carries on with an empty result for the
// first, but stops at the second and leaves the stored cache as it was.
enum class Outcome { answer, missing, failed };
struct Rpc {
    Outcome outcome;
    Json value;
    // Has meaning only when the outcome is `failed`.
    Failure failure = Failure::server;
};

// Reduces transport error, status and body to one Outcome. An `answer` only promises a 2xx status
// and a body that parses; whether it says "ok" is for the caller to test with answered_ok.
Rpc call_rpc(const TeamApp& app, std::string_view name, const Json& body, const std::string& token) {
    auto r = send(app.backend, "POST", "/rest/v1/rpc/" + std::string(name), {{"Content-Type", "application/json"}},
                  body.dump(), token, app.timeout);
    if (!r) return {Outcome::failed, {}, r.error() == BackendFailure::network ? Failure::network : Failure::server};
    if (r->status < 200 || r->status > 299) {
        // This test comes before the general failure, since a back end without the procedure also
        // answers outside 2xx and would otherwise count as broken.
        if (dict_store::bedrift::rpc_missing(r->status, r->body)) return {Outcome::missing, {}};
        return {Outcome::failed, {}, Failure::server};
    }
    auto v = platform::parse_json_or_discarded(r->body);
    if (v.is_discarded()) return {Outcome::failed, {}, Failure::server};
    return {Outcome::answer, std::move(v)};
}

bool has_role(const TeamMappe& m) { return m.rolle.has_value(); }

}  // namespace

std::optional<std::string> team_folder_uuid(std::string_view id) {
    // 5 characters of prefix and 36 of id make 41. The letter case is kept as received, and later
    // comparisons of folder ids are exact.
    if (id.size() != 41 || id.substr(0, 5) != "team:") return std::nullopt;
    for (char c : id.substr(5))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return std::nullopt;
    return std::string(id.substr(5));
}

std::optional<std::int64_t> rfc3339_ms(std::string_view t) {
    // Reads exactly `n` digits at a fixed place, or gives none when the text is too short or holds
    // another character there.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    // These are the fixed places of YYYY-MM-DDTHH:MM:SS. Seconds read at 17 prove that 19
    // characters are present, so the separators may be indexed, provided the digit tests stay
    // first in the condition below.
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    // Second 60 is let in for leap seconds and runs on into the next minute: 23:59:60 gives the
    // same value as 00:00:00 of the next day.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (i < t.size() && t[i] == '.') {
        std::size_t start = ++i;
        int scale = 100;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // The scale runs 100, 10, 1 and then 0, so digits after the third are consumed but add
            // nothing: ".1239" gives 100 + 20 + 3 = 123 ms.
            ms += (t[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= t.size()) return std::nullopt;
    int offset_min = 0;
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        // The hours follow the sign, the colon stands at i + 3 and the minutes at i + 4. "+02:00"
        // gives 120 and "-05:30" gives -330.
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_min = (t[i] == '-' ? -1 : 1) * (*oh * 60 + *om);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    const int yy = *y - (*mo <= 2);
    // Years are counted from March here, which puts the leap day last in the year. An era is 400
    // years, or 146097 days; the -399 makes the division round down for negative years.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    // March is month 0 and January month 10, so 1 January gives (153 * 10 + 2) / 5 = 306 days
    // after 1 March.
    const int doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1 January 1970. That date has era 4, yoe 369 and doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    const std::int64_t days = std::int64_t(era) * 146097 + doe - 719468;
    // The offset is subtracted to reach UTC: 02:00:00+02:00 on 1 January 1970 is 7200 - 7200 = 0.
    return ((days * 86400 + *h * 3600 + *mi * 60 + *s) - std::int64_t(offset_min) * 60) * 1000 + ms;
}

std::vector<TeamMappe> folder_rows(const Json& rows) {
    std::vector<TeamMappe> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto id = text_at(row, "id");
        auto navn = text_at(row, "navn");
        // The answer carries bare ids. The "team:" prefix is added here, both for the check and
        // for the stored id, so that it matches what a meeting's `mappe` holds.
        if (!id || !team_folder_uuid("team:" + *id) || !navn || navn->empty()) continue;
        TeamMappe m{"team:" + *id, *navn, std::nullopt,
                    std::uint32_t(whole_number(row, "antall", std::numeric_limits<std::uint32_t>::max()))};
        auto r = row.find("rolle");
        // Other role texts count as no role, and the value is not trimmed first. A folder without
        // a role stays in the list, but unfile_lost_folders takes meetings out of it.
        if (r != row.end() && r->is_string() && (*r == "les" || *r == "skriv")) m.rolle = r->get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<TeamReferat> summary_rows(const Json& rows) {
    std::vector<TeamReferat> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto egen = row.find("egen");
        // A row without the flag, or with one that is not a boolean, is treated as a colleague's.
        if (egen != row.end() && egen->is_boolean() && egen->get<bool>()) continue;
        auto mappe = text_at(row, "mappe_id");
        const std::string author = trimmed_or_empty(row, "forfatter_id");
        const std::string meeting = trimmed_or_empty(row, "mote_id");
        auto startet = text_at(row, "startet");
        // Folder, author, meeting id and start are the parts a row cannot do without, as the ids
        // and the time are built from them. Other fields fall back to empty or 0.
        if (!mappe || !team_folder_uuid("team:" + *mappe) || author.empty() || !mote::valid_meeting_id(meeting) ||
            !startet)
            continue;
        auto ms = rfc3339_ms(*startet);
        if (!ms) continue;
        // A note that is absent or not an object becomes null, from which the helpers read
        // nothing, so the row is still kept with its own fields.
        const Json notat = row.contains("notat") && row["notat"].is_object() ? row["notat"] : Json();
        TeamReferat r;
        r.id = "team:" + author + ":" + meeting;
        r.mappe = "team:" + *mappe;
        r.forfatter = trimmed_or_empty(row, "forfatter");
        r.tittel = non_blank(row, "tittel", notat, "title");
        r.startet = *ms;
        r.varighet_min = std::uint32_t(whole_number(row, "varighet_min", 100'000));
        if (auto d = row.find("deltakere"); d != row.end() && d->is_array())
            for (const auto& e : *d)
                if (e.is_string())
                    if (auto n = tekst::trim(e.get_ref<const std::string&>()); !n.empty()) r.deltakere.emplace_back(n);
        // The precedence is the reverse of the title's: here the note comes first and the row is
        // the fallback.
        r.sammendrag = non_blank(notat, "summary", row, "sammendrag");
        r.beslutninger = point_rows(notat, "decisions");
        r.oppgaver = point_rows(notat, "tasks");
        r.hovedpunkter = point_rows(notat, "main_points");
        out.push_back(std::move(r));
    }
    return out;
}

TeamListe team_list(const fs::path& data, const std::optional<std::string>& owner) {
    return liste(TeamCache::load(data, owner), McpTilstand::load(data).synk);
}

TeamListe cached_team_list(const TeamApp& app) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return {};
    // Without an owner the cache loads as empty, yet the list still carries the stored `synk`
    // switch.
    return team_list(*data, app.owner ? app.owner() : std::nullopt);
}

void unfile_lost_folders(const TeamApp& app, const fs::path& data, const std::optional<std::string>& owner,
                         const std::vector<TeamMappe>& folders) {
    for (const auto& meta : mote::meetings_of_owner(data, owner)) {
        // A prefix test: meetings without a folder, or in one that is not a team folder, are left
        // alone.
        if (!meta.mappe || meta.mappe->rfind("team:", 0) != 0) continue;
        const bool kept = std::any_of(folders.begin(), folders.end(),
                                      [&](const TeamMappe& f) { return f.id == *meta.mappe && has_role(f); });
        if (kept) continue;
        auto dir = mote::meeting_dir(data, meta.id);
        if (!dir) continue;
        std::optional<mote::MoteMeta> written;
        {
            std::lock_guard lk(mote::lagring::MEETING_FILE_LOCK);
            // The meta is read again under the lock, because writing back the copy from the loop
            // could undo a change saved since it was listed.
            auto now = mote::lagring::read_meta(*dir);
            if (!now) continue;
            now->mappe.reset();
            if (mote::lagring::write_meta(*dir, *now)) written = std::move(*now);
        }
        // Announced after the lock is released, and only when the write succeeded.
        if (written) emit_meeting(app.emitter, *written);
    }
}

// Fetches folders, then summaries, and saves both as one cache. Every error return lies before the
// save, so a failed refresh keeps the previous file, except that a missing owner removes it.
std::expected<TeamListe, Failure> refresh(const TeamApp& app) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return std::unexpected(Failure::server);
    const auto owner = app.owner ? app.owner() : std::nullopt;
    if (!owner) {
        TeamCache::remove(*data);
        return std::unexpected(Failure::signed_out);
    }
    const auto token = app.access_token ? app.access_token() : std::nullopt;
    // An owner without a usable token keeps the cache, unlike the case above.
    if (!token) return std::unexpected(Failure::signed_out);

    TeamCache fresh;
    fresh.user_id = *owner;
    fresh.hentet = app.now_ms ? app.now_ms() : 0;
    auto folders = call_rpc(app, "vokra_team_mapper", Json::object(), *token);
    if (folders.outcome == Outcome::failed) return std::unexpected(folders.failure);
    if (folders.outcome == Outcome::answer) {
        // An answer that is not "ok" says nothing about the folders: keeping
        // the cache keeps the meetings filed in them.
        if (!answered_ok(folders.value)) return std::unexpected(Failure::server);
        fresh.stotter = true;
        fresh.mapper = folder_rows(folders.value.value("mapper", Json()));
        auto admin = folders.value.find("admin");
        fresh.admin = admin != folders.value.end() && admin->is_boolean() && admin->get<bool>();
        // Summaries are requested only when at least one folder has a role. If that procedure is
        // missing or its answer is not "ok", the refresh goes on with the folders and no
        // summaries.
        if (std::any_of(fresh.mapper.begin(), fresh.mapper.end(), has_role)) {
            auto summaries = call_rpc(app, "vokra_team_referater", Json{{"p_grense", 300}}, *token);
            if (summaries.outcome == Outcome::failed) return std::unexpected(summaries.failure);
            if (summaries.outcome == Outcome::answer && answered_ok(summaries.value))
                fresh.referater = summary_rows(summaries.value.value("referater", Json()));
        }
    }
    // Must be loaded before the save, or the new cache would be compared with itself. `hentet` is
    // left out of the comparison, since a new time alone should not raise the event.
    const TeamCache stored = TeamCache::load(*data, owner);
    const bool changed = stored.mapper != fresh.mapper || stored.referater != fresh.referater || stored.admin != fresh.admin;
    TeamCache::save(*data, fresh);
    // Without this condition a back end lacking the folders procedure would look like an empty
    // folder list, and each meeting in a team folder would be taken out of it.
    if (fresh.stotter) unfile_lost_folders(app, *data, owner, fresh.mapper);
    // Read back from the file because save reports no failure: the page gets what is really
    // stored.
    TeamListe list = team_list(*data, owner);
    if (changed) {
        if (app.emitter) {
            // An exception from the event is swallowed so that the nudge and the returned list
            // still follow.
            try {
                app.emitter->emit(kEvent, strict_json::to_value(list));
            } catch (...) {
            }
        }
        if (app.nudge) app.nudge();
    }
    return list;
}

}  // namespace sorvi::mcp::team
