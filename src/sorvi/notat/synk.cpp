/*
 * Keeps one owner's notes folder and the account's table in step. run takes the token and folder
 * of the signed-in owner, checks the account's switch and calls sync_rest, which lists the
 * account's rows, compares their times with the local notes and tombstones, fetches and applies
 * what is newer there, uploads what is newer here and last forgets the tombstones it dealt with.
 * sync_thread calls run on a timer and when woken. RUN_LOCK admits one run at a time; NOTES_LOCK
 * and SYNK_STATE.mu are held only in short sections, not across a request.
 */
#include "sorvi/notat/synk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "json/salvage.h"
#include "json/strict.h"
#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/lifetime.h"
#include "platform/base/own_file.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/konto/konto.h"
#include "sorvi/net/client.h"
#include "sorvi/net/policy.h"
#include "sorvi_text/unicode.h"

namespace fs = std::filesystem;
namespace plog = platform::log;

namespace sorvi::notat::synk {

// Shared by run, read_switch and the window's commands. read_switch, and write_switch through it,
// may lock its mutex, so a caller of either must not hold it.
SynkStateSlot SYNK_STATE;
std::mutex RUN_LOCK;

void reset_state_for_tests() {
    std::lock_guard lk(SYNK_STATE.mu);
    SYNK_STATE.state = {};
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kPage = 1000;
// The last offset asked for, so the listing ends after 25 pages, or 25,000 rows.
constexpr std::size_t kLastOffset = 24'000;
constexpr std::size_t kFetchGroup = 100;
constexpr std::size_t kBatchRows = 200;
constexpr std::size_t kBatchBytes = 524'288;
constexpr std::size_t kMaxSyncedChars = 100'000;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls at the end. For 1970-01-01 this
    // gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Rounds towards the era below for negative z, where plain division would round towards zero
    // and leave doe outside 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m has to be 1 to 12, as it indexes the table; parse_time tests the month before it calls this.
unsigned days_in(std::int64_t y, unsigned m) {
    static const unsigned n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : n[m - 1];
}

std::string form(std::string_view s) { return net::form_encode(s); }

// A JSON array whose element objects are checked for repeated members: the
// n-th object element that repeats one of its members is in `bad`.
std::optional<nlohmann::json> parse_array(std::string_view body, std::set<std::size_t>& bad) {
    // Counts from 1 and counts objects only. parse_heads and parse_rows step their own counter the
    // same way, so a number in bad points at the same element in all three.
    std::size_t object_no = 0;
    std::set<std::string> keys;
    bool in_element = false;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        // The parser reports an element object at depth 1 and its keys at depth 2; keys of objects
        // nested deeper are not tested. The check has to sit here, because the finished value
        // keeps one member per name.
        if (ev == E::object_start && depth == 1) {
            ++object_no;
            keys.clear();
            in_element = true;
        } else if (ev == E::key && depth == 2 && in_element) {
            if (!keys.insert(parsed.get<std::string>()).second) bad.insert(object_no);
        }
        return true;
    };
    auto v = platform::parse_json_or_discarded(body, cb);
    if (v.is_discarded() || !v.is_array()) return std::nullopt;
    return v;
}

struct RawRow {
    std::optional<std::string> id, tekst, opprettet, oppdatert, slettet;
    bool slettet_present = false;
};
std::optional<RawRow> read_row(const nlohmann::json& e) {
    if (!e.is_object()) return std::nullopt;
    RawRow r;
    auto take = [&](const char* key, std::optional<std::string>& out, bool* present = nullptr) {
        auto it = e.find(key);
        // null counts as absent, while a value of another type refuses the whole row.
        if (it == e.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        if (present) *present = true;
        return true;
    };
    if (!take("id", r.id) || !take("tekst", r.tekst) || !take("opprettet", r.opprettet) ||
        !take("oppdatert", r.oppdatert) || !take("slettet", r.slettet, &r.slettet_present))
        return std::nullopt;
    return r;
}
std::optional<SynkHode> head_of(const RawRow& r) {
    // The id check also matters further on: sync_rest joins head ids into a query list without
    // quoting them.
    if (!r.id || !is_valid_note_id(*r.id) || !r.oppdatert) return std::nullopt;
    auto o = parse_time(*r.oppdatert);
    if (!o) return std::nullopt;
    SynkHode h{*r.id, *o, std::nullopt};
    // A deletion time that does not parse still marks the row deleted, as of its last change;
    // treating it as live would bring the note back.
    if (r.slettet) h.slettet = parse_time(*r.slettet).value_or(*o);
    return h;
}

bool blank(std::string_view t) { return sorvi_text::trim(t).empty(); }

std::expected<std::string, std::string> get_rows(const Table& t, const std::string& token,
                                                 const std::vector<std::pair<std::string, std::string>>& q) {
    auto url = table_url(t, q);
    if (!url) return std::unexpected(url.error());
    return send(t, Prepared{"GET", *url, {}, {}}, token);
}

}  // namespace

// ---- times ----

std::string format_time(std::int64_t ms) {
    // Rounds down before 1970 so that rest is not negative: -1 gives day -1 and rest 86399999,
    // printed as 1969-12-31T23:59:59.999Z.
    std::int64_t days = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
    std::int64_t rest = ms - days * kDayMs;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return format_time(0);
    const auto h = rest / 3'600'000, mi = rest / 60'000 % 60, s = rest / 1000 % 60, f = rest % 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(h), static_cast<long long>(mi), static_cast<long long>(s),
                  static_cast<long long>(f));
    return buf;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
    std::string_view s = sorvi_text::trim(text);
    std::size_t p = 0;
    auto digits = [&](std::size_t n, int& out) {
        if (p + n > s.size()) return false;
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[p + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        p += n;
        return true;
    };
    auto lit = [&](char c) {
        if (p >= s.size() || s[p] != c) return false;
        ++p;
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
    ++p;
    if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) return std::nullopt;
    // 60 seconds pass for a leap second and simply add up: 23:59:60 equals 00:00:00 of the next
    // day.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in(y, static_cast<unsigned>(mo)) || h > 23 ||
        mi > 59 || se > 60)
        return std::nullopt;
    std::int64_t frac_ms = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p, n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Digits past the third are read but cut off, not rounded: .123999 gives 123. The loop
            // below fills short fractions, so .5 becomes 500.
            if (n < 3) frac_ms = frac_ms * 10 + (s[p] - '0');
            ++n;
            ++p;
        }
        if (p == start) return std::nullopt;
        for (; n < 3; ++n) frac_ms *= 10;
    }
    std::int64_t offset_min = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh, om;
        if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_min = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // Local time minus its offset is UTC: 12:00+02:00 gives 10:00Z.
    return days * kDayMs + (h * 3600LL + mi * 60LL + se) * 1000 + frac_ms - offset_min * 60'000;
}

// ---- rows ----

std::string SynkOpplasting::json() const {
    // slettet is written as null instead of being left out, so that uploading a live note clears
    // the deletion time of a row deleted earlier.
    return "{\"id\":" + json_string(id) + ",\"tekst\":" + json_string(tekst) + ",\"opprettet\":" +
           json_string(opprettet) + ",\"oppdatert\":" + json_string(oppdatert) +
           ",\"slettet\":" + (slettet ? json_string(*slettet) : std::string("null")) + "}";
}

std::optional<std::vector<SynkHode>> parse_heads(std::string_view body, std::size_t* elements) {
    std::set<std::size_t> bad;
    auto v = parse_array(body, bad);
    if (!v) return std::nullopt;
    // Dropped rows count too: sync_rest tells a full page by this number, and a single unreadable
    // row must not end the listing early.
    if (elements) *elements = v->size();
    std::vector<SynkHode> out;
    std::size_t object_no = 0;
    for (const auto& e : *v) {
        if (e.is_object() && bad.count(++object_no)) continue;
        auto r = read_row(e);
        if (!r) continue;
        if (auto h = head_of(*r)) out.push_back(std::move(*h));
    }
    return out;
}

std::optional<std::vector<SynkNotat>> parse_rows(std::string_view body) {
    std::set<std::size_t> bad;
    auto v = parse_array(body, bad);
    if (!v) return std::nullopt;
    std::vector<SynkNotat> out;
    std::size_t object_no = 0;
    for (const auto& e : *v) {
        if (e.is_object() && bad.count(++object_no)) continue;
        auto r = read_row(e);
        if (!r || !r->tekst) continue;
        auto h = head_of(*r);
        if (!h) continue;
        // An absent or unreadable creation time falls back to the last change; a missing text, by
        // contrast, drops the row.
        std::int64_t made = h->oppdatert;
        if (r->opprettet)
            if (auto t = parse_time(*r->opprettet)) made = *t;
        out.push_back({h->id, *r->tekst, made, h->oppdatert, h->slettet});
    }
    return out;
}

SynkOpplasting row_from_note(const Notat& n) {
    return {n.id, n.tekst, format_time(n.opprettet), format_time(n.endret), std::nullopt};
}

// ---- files ----

namespace {

std::string switch_text(bool on) { return on ? "{\"pa\":true}" : "{\"pa\":false}"; }

// The switch of a text that reads whole; none when it does not.
std::optional<bool> whole_switch(std::string_view text) {
    strict_json::ParseOptions opt;
    opt.refuse_duplicates = true;
    bool replaced = false;
    (void)strict_json::valid_utf8(text, &replaced);
    auto v = strict_json::parse(text, opt);
    if (!v || replaced) return std::nullopt;
    // Valid JSON of the wrong shape is not damage but off: {} and [] give false. Only a text that
    // fails to parse, repeats a member or had bytes replaced as invalid UTF-8 gives none and
    // starts the repair.
    if (v->is_array()) return v->size() == 1 && (*v)[0].is_boolean() && (*v)[0].get<bool>();
    if (!v->is_object()) return false;
    auto it = v->find("pa");
    return it != v->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool read_switch(const fs::path& dir) {
    const fs::path file = dir / "synk.json";
    auto text = platform::read_own_file(file);
    if (!text) return false;
    if (auto on = whole_switch(*text)) return *on;
    // Damaged: the switch when it still reads; else the account's is read
    // again at the next run, which writes it here. The damaged file is kept
    // aside first and the window told.
    const auto s = strict_json::salvage_object(*text, false);
    std::optional<bool> on;
    if (s.object)
        if (auto it = s.object->find("pa"); it != s.object->end() && it->is_boolean()) on = it->get<bool>();
    auto kept = platform::damaged::repair(platform::own_place(file).path, "notatsynk", on ? 1 : 0,
                                          on ? std::optional<std::string>(switch_text(*on)) : std::nullopt, *text);
    if (!kept) {
        plog::warn(kTarget, "Notes sync: the damaged {} could not be kept aside ({})", file.string(), kept.error().message);
        return false;
    }
    if (!on) {
        // run asks the account again when this is empty, instead of relying on its last reading
        // for the rest of the minute.
        std::lock_guard lk(SYNK_STATE.mu);
        SYNK_STATE.state.switch_read.reset();
    }
    return on.value_or(false);
}

void write_switch(const fs::path& dir, bool on) {
    std::error_code ec;
    // A damaged file may be gone after read_switch has answered false, so the second look is
    // needed: without it, turning the switch off could leave no file behind.
    if (fs::exists(fs::symlink_status(dir / "synk.json", ec)) && read_switch(dir) == on &&
        fs::exists(fs::symlink_status(dir / "synk.json", ec)))
        return;
    if (!make_private_dir(dir)) return;
    (void)write_private(dir / "synk.json", switch_text(on));
}

namespace {

std::string tombstones_text(const std::map<std::string, std::int64_t>& g) {
    std::string out = "{";
    for (const auto& [id, t] : g) {
        if (out.size() > 1) out += ',';
        out += json_string(id) + ":" + std::to_string(t);
    }
    return out + "}";
}

// The record of deleted notes that does not read whole: each deletion that
// still reads, so that a note deleted here is not brought back by the
// account's copy. The file is kept aside, those written in its place, and
// the window told.
std::map<std::string, std::int64_t> salvage_tombstones(const fs::path& dir, std::string_view text) {
    const auto s = strict_json::salvage_object(text, false);
    std::map<std::string, std::int64_t> out;
    if (s.object)
        for (auto it = s.object->begin(); it != s.object->end(); ++it)
            if (auto t = strict_json::read<std::int64_t>(*it)) out[it.key()] = *t;
    if (auto r = platform::damaged::repair(platform::own_place(dir / "graver.json").path, "notatsletting", out.size(),
                                           out.empty() ? std::nullopt : std::optional<std::string>(tombstones_text(out)), text);
        !r)
        platform::log::warn(kTarget, "Notes: the damaged record of deleted notes could not be kept aside ({})",
                            r.error().message);
    return out;
}

}  // namespace

std::map<std::string, std::int64_t> read_tombstones(const fs::path& dir) {
    // The callers here and in commands.cpp hold NOTES_LOCK; this matters for reading too, since a
    // damaged file is rewritten on the way.
    auto text = platform::read_own_file(dir / "graver.json");
    if (!text) return {};
    // An id given twice keeps its last value (the later member replaces it).
    auto v = platform::parse_json_or_discarded(*text);
    if (v.is_discarded() || !v.is_object()) return salvage_tombstones(dir, *text);
    std::map<std::string, std::int64_t> out;
    auto put = [&](const std::string& k, const auto& val) {
        // Non-negative numbers arrive as unsigned, negative ones as signed. 9223372036854775808 is
        // one above the signed range, so it is refused and the file counts as damaged.
        if (val.is_number_integer() && !val.is_number_unsigned()) {
            out[k] = val.template get<std::int64_t>();
            return true;
        }
        if (val.is_number_unsigned() &&
            val.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out[k] = static_cast<std::int64_t>(val.template get<std::uint64_t>());
            return true;
        }
        return false;
    };
    // Every value must be an integer, the repeated ones included.
    bool ok = true;
    // The first parse has already thrown away the earlier value of a repeated id, so this second
    // parse looks at each value as it is met: {"a":"x","a":5} reads as 5 above but is caught here.
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (depth == 1 && ev == nlohmann::json::parse_event_t::value && !parsed.is_number_integer()) ok = false;
        if (depth >= 1 && (ev == nlohmann::json::parse_event_t::object_start ||
                           ev == nlohmann::json::parse_event_t::array_start))
            ok = false;
        return true;
    };
    [[maybe_unused]] const auto read = nlohmann::json::parse(*text, cb, false);  // for the callback's checks
    if (!ok) return salvage_tombstones(dir, *text);
    for (const auto& [k, val] : v.items())
        if (!put(k, val)) return salvage_tombstones(dir, *text);
    return out;
}

std::expected<void, std::string> write_tombstones(const fs::path& dir, const std::map<std::string, std::int64_t>& g) {
    if (auto d = make_private_dir(dir); !d) return d;
    return write_private(dir / "graver.json", tombstones_text(g));
}

// ---- requests ----

std::expected<std::string, std::string> table_url(const Table& t,
                                                  const std::vector<std::pair<std::string, std::string>>& query) {
    std::string address = t.project_url + "/rest/v1/notat";
    // Parsed only to refuse a bad project address early; the query is added afterwards, each name
    // and value encoded, so in.(a,b) goes out as in.%28a%2Cb%29.
    auto u = net::Url::parse(address);
    if (!u) return std::unexpected(std::string("server"));
    std::string q;
    for (const auto& [k, v] : query) {
        q += q.empty() ? "?" : "&";
        q += form(k) + "=" + form(v);
    }
    return address + q;
}

std::expected<std::string, std::string> send(const Table& t, const Prepared& r, const std::string& token) {
    auto u = net::Url::parse(r.url);
    if (!u) return std::unexpected(std::string("server"));
    if (!net::check_url(net::NetPurpose::NoteSync, *u)) return std::unexpected(std::string("nett"));
    net::Request req;
    req.method = r.method;
    req.url = r.url;
    req.headers.emplace_back("apikey", t.publishable_key);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    for (const auto& h : r.headers) req.headers.push_back(h);
    req.body = r.body;
    req.timeout = std::chrono::seconds(20);
    auto a = net::client(net::NetPurpose::NoteSync, *u).send(std::move(req));
    if (!a) return std::unexpected(std::string("nett"));
    if (a->status >= 200 && a->status <= 299) return std::move(a->body);
    if (a->status == 401 || a->status == 403) return std::unexpected(std::string("innlogging"));
    if (a->status == 404) return std::unexpected(std::string("ingen_tabell"));
    return std::unexpected(std::string("server"));
}

// ---- the exchange ----

std::expected<void, std::string> apply_row(const fs::path& dir, bool& changed, std::size_t& taken,
                                           const SynkNotat& row) {
    // Locked per row, and the note read again, because the user may have edited it since sync_rest
    // made its decision.
    std::lock_guard lk(NOTES_LOCK);
    auto local = read_note(dir, row.id);
    std::expected<void, std::string> done;
    if (row.slettet) {
        // A deletion wins a tie, an edit after it wins: with slettet 500, a local endret of 500 is
        // deleted and 501 stays.
        if (!local || local->endret > *row.slettet) return {};
        done = delete_note(dir, row.id);
    } else {
        // At an equal time the local note stays, so a row already taken is not written and counted
        // again.
        if (local && local->endret >= row.oppdatert) return {};
        // The creation time known here is kept, so the note does not move in the list, which sorts
        // by it.
        Notat n{row.id, row.tekst, local ? local->opprettet : row.opprettet, row.oppdatert};
        done = write_note(dir, n);
    }
    if (!done) return std::unexpected(std::string("lagring"));
    changed = true;
    ++taken;
    return {};
}

std::expected<SynkResultat, std::string> sync_rest(const Table& t, const std::string& token, const fs::path& dir) {
    // 1. Heads, in pages.
    std::vector<SynkHode> heads;
    std::optional<std::string> cutoff;  // ids after it were beyond the listing
    for (std::size_t offset = 0;; offset += kPage) {
        auto body = get_rows(t, token,
                             {{"select", "id,oppdatert,slettet"}, {"order", "id"}, {"limit", "1000"},
                              {"offset", std::to_string(offset)}});
        if (!body) {
            plog::info(kTarget, "Notes sync: heads failed ({})", body.error());
            return std::unexpected(body.error());
        }
        std::size_t elements = 0;
        auto page = parse_heads(*body, &elements);
        if (!page) {
            plog::info(kTarget, "Notes sync: heads failed ({})", "server");
            return std::unexpected(std::string("server"));
        }
        for (auto& h : *page) heads.push_back(std::move(h));
        // A full page may have a successor; a short one ends the listing. 1000 elements at offset
        // 0 ask for offset 1000, while 999 stop.
        if (elements > kPage - 1 && offset < kLastOffset) continue;
        if (elements > kPage - 1) {
            // The listing stopped at its last page: rows after the last one
            // listed are unknown here, not absent.
            cutoff = heads.empty() ? std::string() : heads.back().id;
            // The test in step 2 compares ids byte by byte, so the greatest listed id in that
            // order is taken, not simply the last.
            for (const auto& h : heads) cutoff = std::max(*cutoff, h.id);
        }
        break;
    }

    // 2. Decide.
    std::vector<std::string> to_fetch, delete_here, settled;
    std::vector<SynkOpplasting> uploads;
    std::map<std::string, std::int64_t> start_graves;
    {
        std::lock_guard lk(NOTES_LOCK);
        start_graves = read_tombstones(dir);
        auto notes = list_notes(dir);
        std::map<std::string, const SynkHode*> by_head;
        for (const auto& h : heads) by_head[h.id] = &h;
        std::map<std::string, const Notat*> by_note;
        for (const auto& n : notes) by_note[n.id] = &n;
        std::set<std::string> ids;
        for (const auto& [k, _] : by_head) ids.insert(k);
        for (const auto& [k, _] : by_note) ids.insert(k);
        for (const auto& [k, _] : start_graves) ids.insert(k);
        for (const auto& id : ids) {
            // Skipped before anything is settled: an unlisted row would look absent here, and its
            // tombstone would be forgotten without the account learning of the deletion.
            if (cutoff && id > *cutoff) continue;
            const SynkHode* h = by_head.count(id) ? by_head[id] : nullptr;
            const Notat* n = by_note.count(id) ? by_note[id] : nullptr;
            auto grave = start_graves.find(id);
            if (grave != start_graves.end()) {
                // Settled means done once this run succeeds: the account has no live copy, gets
                // the deletion or holds a newer edit, or the note exists here again.
                settled.push_back(id);
                if (!n) {
                    if (h && !h->slettet) {
                        // With a tombstone at 100, a row changed at 150 is fetched, while one at
                        // 100 or earlier is overwritten with an empty text and deletion time 100.
                        if (h->oppdatert > grave->second) {
                            to_fetch.push_back(id);
                        } else {
                            const std::string at = format_time(grave->second);
                            uploads.push_back({id, "", at, at, at});
                        }
                    }
                    continue;
                }
            }
            if (n) {
                // Too long a note takes no part: it is neither uploaded, replaced nor deleted by
                // the sync.
                if (!is_valid_note_id(n->id) || sorvi_text::char_count(n->tekst) > kMaxSyncedChars) continue;
                if (!h) {
                    // Only a note the account lacks is held back for being blank; one that has a
                    // row is uploaded even when emptied, so that other devices see it.
                    if (!blank(n->tekst)) uploads.push_back(row_from_note(*n));
                } else if (!h->slettet) {
                    if (h->oppdatert > n->endret) to_fetch.push_back(id);
                    else if (h->oppdatert < n->endret) uploads.push_back(row_from_note(*n));
                } else if (*h->slettet >= n->endret) {
                    delete_here.push_back(id);
                } else {
                    uploads.push_back(row_from_note(*n));
                }
            } else if (h && !h->slettet) {
                to_fetch.push_back(id);
            }
        }
    }

    // 3. Fetch.
    std::vector<SynkNotat> fetched;
    // Groups of 100 keep the address short. Ids are ASCII letters, digits, - and _, so they need
    // no quotes in the list. All groups arrive before the first row is applied, so a failed
    // request leaves the notes untouched.
    for (std::size_t i = 0; i < to_fetch.size(); i += kFetchGroup) {
        std::string in = "in.(";
        for (std::size_t j = i; j < std::min(to_fetch.size(), i + kFetchGroup); ++j) {
            if (j > i) in += ",";
            in += to_fetch[j];
        }
        in += ")";
        auto body = get_rows(t, token, {{"select", "id,tekst,opprettet,oppdatert,slettet"}, {"id", in}});
        std::optional<std::vector<SynkNotat>> rows;
        if (body) rows = parse_rows(*body);
        if (!body || !rows) {
            std::string code = body ? std::string("server") : body.error();
            plog::info(kTarget, "Notes sync: fetch failed ({})", code);
            return std::unexpected(code);
        }
        for (auto& r : *rows) fetched.push_back(std::move(r));
    }

    // 4, 5. Apply the fetched rows, then the server's deletions.
    SynkResultat res;
    for (const auto& r : fetched)
        if (auto a = apply_row(dir, res.changed, res.taken, r); !a) return std::unexpected(a.error());
    std::set<std::string> deletions(delete_here.begin(), delete_here.end());
    for (const auto& h : heads) {
        if (!deletions.count(h.id)) continue;
        SynkNotat gone{h.id, "", h.oppdatert, h.oppdatert, h.slettet};
        if (auto a = apply_row(dir, res.changed, res.taken, gone); !a) return std::unexpected(a.error());
    }

    // 6. Upload in batches.
    std::vector<std::vector<std::string>> batches;
    std::size_t bytes = 0;
    for (const auto& u : uploads) {
        std::string j = u.json();
        // The byte count includes one comma per row. The test needs a batch that already holds a
        // row, so a single row above the byte limit still goes out alone; 450 short rows become
        // 200, 200 and 50.
        if (!batches.empty() && !batches.back().empty() &&
            (batches.back().size() >= kBatchRows || bytes + j.size() + 1 > kBatchBytes)) {
            batches.emplace_back();
            bytes = 0;
        }
        if (batches.empty()) batches.emplace_back();
        bytes += j.size() + 1;
        batches.back().push_back(std::move(j));
    }
    for (const auto& b : batches) {
        std::string body = "[";
        for (std::size_t i = 0; i < b.size(); ++i) body += (i ? "," : "") + b[i];
        body += "]";
        // With merge-duplicates the POST updates a row that already exists, so a run repeated
        // after a failure writes the same rows again instead of adding to them.
        auto url = table_url(t, {{"on_conflict", "user_id,id"}});
        std::expected<std::string, std::string> sent = url ? send(t,
                                                                  Prepared{"POST",
                                                                           *url,
                                                                           {{"Prefer", "resolution=merge-duplicates,return=minimal"},
                                                                            {"Content-Type", "application/json"}},
                                                                           body},
                                                                  token)
                                                           : std::unexpected(url.error());
        // Batches sent before stay on the server; the tombstones are kept, as step 7 is not
        // reached, and the next run compares afresh.
        if (!sent) {
            plog::info(kTarget, "Notes sync: upload failed ({})", sent.error());
            return std::unexpected(sent.error());
        }
    }
    res.uploaded = uploads.size();

    // 7. Forget the settled tombstones that did not change meanwhile.
    if (!settled.empty()) {
        std::lock_guard lk(NOTES_LOCK);
        auto fresh = read_tombstones(dir);
        for (const auto& id : settled) {
            auto f = fresh.find(id);
            // A note deleted again during the run has a new time (250 instead of 100); that
            // deletion has not been uploaded and must stay for the next run.
            if (f != fresh.end() && f->second == start_graves[id]) fresh.erase(f);
        }
        if (!write_tombstones(dir, fresh)) return std::unexpected(std::string("lagring"));
    }
    plog::info(kTarget, "Notes sync: {} up, {} taken, {} tombstones done", res.uploaded, res.taken, settled.size());
    return res;
}

// ---- the run ----

std::expected<bool, std::string> run(const SynkApp& app) {
    // A second caller waits here and then does a full run of its own.
    std::lock_guard run_lock(RUN_LOCK);
    auto clock = platform::default_clock();
    {
        std::lock_guard lk(SYNK_STATE.mu);
        // sorvi_notat_synk measures its 15 seconds from here; runs that end early, signed out or
        // switched off, count as well.
        SYNK_STATE.state.latest_start = clock->now();
    }
    auto data = app.data_dir ? app.data_dir() : std::expected<fs::path, std::string>(std::unexpected("data"));
    if (!data) return std::unexpected(std::string("data"));
    if (!app.konto) return std::unexpected(std::string("ikke_innlogget"));
    auto& k = *app.konto;
    k.fresh_access_token();
    k.ensure_loaded(k.now());
    auto owner = k.owner();
    if (!owner || !owner->access_token || owner->access_token->empty())
        return std::unexpected(std::string("ikke_innlogget"));
    // Token and folder are fixed here for the whole run, so a change of account midway does not
    // mix two accounts' notes.
    const std::string token = *owner->access_token;
    const fs::path dir = notes_dir(*data, owner->user_id);

    bool read_again;
    {
        std::lock_guard lk(SYNK_STATE.mu);
        const auto& m = SYNK_STATE.state.switch_read;
        // Whole seconds are compared: at 59.9 s the count is 59 and the last reading holds, from
        // 60 s the account is asked again.
        read_again = !m || m->first != owner->user_id ||
                     std::chrono::duration_cast<std::chrono::seconds>(clock->now() - m->second).count() > 59;
    }
    if (read_again) {
        auto user = k.backend().fetch_user(token);
        if (!user) {
            // The local switch file then decides; switch_read stays as it was, so the next run
            // asks again.
            plog::info(kTarget, "Notes sync: the account's switch was not read");
        } else {
            // Written before the mutex is taken, as write_switch may lock it. An account without
            // the setting counts as off.
            write_switch(dir, user->user_metadata && user->user_metadata->vokra_notat_synk.value_or(false));
            std::lock_guard lk(SYNK_STATE.mu);
            SYNK_STATE.state.switch_read = std::make_pair(owner->user_id, clock->now());
        }
    }
    // Switched off is no error: sist and feil keep what the last run left.
    if (!read_switch(dir)) return false;

    const Table table{k.backend().config().project_url, k.backend().config().publishable_key};
    auto r = sync_rest(table, token, dir);
    {
        std::lock_guard lk(SYNK_STATE.mu);
        if (!r) {
            SYNK_STATE.state.feil = r.error();
        } else {
            SYNK_STATE.state.sist = now_ms();
            SYNK_STATE.state.feil.reset();
        }
    }
    if (!r) return std::unexpected(r.error());
    if (r->changed && app.emitter) app.emitter->emit(kNotesEvent, nullptr);
    return r->changed;
}

void sync_thread(const SynkApp& app, platform::Receiver<bool> wakes) {
    auto clock = platform::default_clock();
    // Under simulated time the thread sleeps on the clock in short steps and
    // looks at the channel between them.
    const bool simulated = dynamic_cast<platform::ManualClock*>(clock.get()) != nullptr;
    // The first run comes 15 seconds after the start unless a wake brings it forward.
    auto deadline = clock->now() + std::chrono::seconds(15);
    for (;;) {
        const auto now = clock->now();
        std::optional<bool> msg;
        if (now < deadline) {
            const std::chrono::nanoseconds wait = deadline - now;
            if (simulated) {
                msg = wakes.try_recv();
                if (!msg) {
                    if (wakes.closed()) return;
                    clock->sleep_for(std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(10)));
                    continue;
                }
            } else {
                bool timed_out = false;
                msg = wakes.recv_for(wait, &timed_out);
                // The channel closing ends the thread; on a timeout the loop goes round, finds the
                // deadline passed and runs.
                if (!msg && !timed_out) return;  // the channel closed
                if (!msg) continue;
            }
        }
        if (msg && *msg) {
            // A true wake runs within 3 seconds, and further ones do not push that back: edits at
            // 0, 1 and 2 s share the run at 3 s. A false wake skips this and runs at once.
            deadline = std::min(deadline, clock->now() + std::chrono::seconds(3));
            continue;
        }
        if (platform::lifetime::quitting()) return;
        try {
            // A run writes the notes: the quit waits for it.
            platform::lifetime::Work work("notes sync");
            (void)run(app);
        } catch (const std::exception& e) {
            // Caught so that one failed run does not end the thread; the next comes at the new
            // deadline.
            plog::error(kTarget, "Notes sync: run panicked: {}", e.what());
        }
        // Counted from the end of the run, so a slow run is not followed at once by the next.
        deadline = clock->now() + std::chrono::seconds(300);
    }
}

bool spawn_sync_thread(SynkApp app) {
    auto [tx, rx] = platform::make_channel<bool>();
    // No thread starts when the sender is not accepted. The thread is detached, so it owns app and
    // the receiver itself and ends when the channel closes.
    if (!install_wake(std::move(tx))) return false;
    platform::spawn_named("vokra-notater", [app = std::move(app), rx = std::move(rx)]() mutable {
        sync_thread(app, std::move(rx));
    }).detach();
    return true;
}

}  // namespace sorvi::notat::synk
