#include "sorvi/kalender/hendelser.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "sorvi/mcp/tekst.h"
#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

namespace sorvi::kalender {

namespace {

namespace tekst = mcp::tekst;

constexpr std::size_t kMaxNames = 50;
constexpr std::size_t kTitleChars = 120;

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1 to 9 digits (more
// are skipped), read from the front of `s`; the rest is left in `s`.
std::optional<std::pair<std::int64_t, std::int64_t>> read_date_time(std::string_view& s) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto is = [&](std::size_t at, char c) { return at < s.size() && s[at] == c; };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || !is(4, '-') || !is(7, '-') || !is(13, ':') || !is(16, ':') ||
        !(is(10, 'T') || is(10, 't')))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86'400LL + *h * 3600LL + *mi * 60LL + *se;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (is(at, '.')) {
        std::size_t n = 0;
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            if (n < 9) nanos = nanos * 10 + (s[at] - '0');
            ++n;
            ++at;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }
    s = s.substr(at);
    return std::pair{secs, nanos};
}

void add_people(Hendelse& h, bool& present, const std::optional<std::string>& epost,
                std::set<std::string>& seen, std::string_view address_raw, std::string_view name_raw,
                bool is_self) {
    std::string address(tekst::trim(address_raw));
    std::string name;
    for (const auto& w : tekst::words(name_raw)) name += (name.empty() ? "" : " ") + w;
    std::string key = !address.empty() ? address : name;
    if (key.empty()) return;
    if (!seen.insert(key).second) return;
    if (is_self) {
        present = true;
        return;
    }
    // The stored address is lower case; an attendee's may not be.
    if (epost && !address.empty() && tekst::lower(address) == *epost) {
        present = true;
        return;
    }
    if (h.deltakere.size() < kMaxNames) h.deltakere.push_back(name.empty() ? address : name);
}

void count_people(Hendelse& h, bool present, const std::optional<std::string>& epost) {
    h.antall_deltakere =
        h.deltakere.empty() ? 0 : static_cast<std::uint32_t>(h.deltakere.size()) + ((epost || present) ? 1 : 0);
}

}  // namespace

std::optional<GoogleSide> GoogleSide::decode(std::string_view body) {
    auto r = strict_json::read_text<GoogleSide>(body, {.refuse_duplicates = true});
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<GraphSide> GraphSide::decode(std::string_view body) {
    auto r = strict_json::read_text<GraphSide>(body, {.refuse_duplicates = true});
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string format_time(std::int64_t unix_ms) {
    using namespace std::chrono;
    std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    // Years 0000 to 9999 only.
    constexpr std::int64_t lo = -62'167'219'200, hi = 253'402'300'799;
    if (secs < lo || secs > hi) secs = 0;
    auto tp = sys_seconds(seconds(secs));
    auto dp = floor<days>(tp);
    year_month_day ymd(dp);
    hh_mm_ss hms(tp - dp);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

namespace {
std::string with_query(std::string base, const std::vector<std::pair<std::string, std::string>>& q) {
    char sep = '?';
    for (const auto& [k, v] : q) {
        base += sep + net::form_encode(k) + "=" + net::form_encode(v);
        sep = '&';
    }
    return base;
}
}  // namespace

std::string google_events_url(const Window& w, const std::optional<std::string>& page_token) {
    std::vector<std::pair<std::string, std::string>> q{
        {"timeMin", format_time(w.start)},
        {"timeMax", format_time(w.end)},
        {"singleEvents", "true"},
        {"orderBy", "startTime"},
        {"maxResults", "250"},
        {"fields",
         "items(id,summary,status,eventType,start,end,attendees(email,displayName,self,resource,responseStatus)),"
         "nextPageToken"}};
    if (page_token) q.push_back({"pageToken", *page_token});
    return with_query("https://" + net::current_hosts()->google_api + "/calendar/v3/calendars/primary/events", q);
}

std::string graph_events_url(const Window& w) {
    return with_query("https://" + net::current_hosts()->microsoft_graph + "/v1.0/me/calendarView",
                      {{"startDateTime", format_time(w.start)},
                       {"endDateTime", format_time(w.end)},
                       {"$select", "id,subject,start,end,isAllDay,isCancelled,responseStatus,attendees,organizer"},
                       {"$orderby", "start/dateTime"},
                       {"$top", "100"}});
}

std::optional<std::string> graph_next_page(const std::optional<std::string>& link) {
    if (!link) return std::nullopt;
    auto u = net::Url::parse(*link);
    if (!u || u->scheme() != "https" || u->host().empty() || u->host() != net::current_hosts()->microsoft_graph)
        return std::nullopt;
    return u->text();
}

std::optional<std::int64_t> graph_time_ms(const GraphTid& t) {
    static const std::string_view zones[] = {"UTC", "Etc/UTC", "tzone://Microsoft/Utc", "Coordinated Universal Time"};
    if (std::find(std::begin(zones), std::end(zones), t.timeZone) == std::end(zones)) return std::nullopt;
    std::string_view s = t.dateTime;
    auto dt = read_date_time(s);
    if (!dt || !s.empty()) return std::nullopt;
    return dt->first * 1000 + dt->second / 1'000'000;
}

std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
    auto dt = read_date_time(s);
    if (!dt) return std::nullopt;
    std::int64_t offset = 0;
    if (s != "Z" && s != "z") {
        auto two = [&](std::size_t at) {
            return (s[at] >= '0' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9')
                       ? (s[at] - '0') * 10 + (s[at + 1] - '0')
                       : -1;
        };
        // "+HH:MM" or "-HH:MM" and nothing after it.
        if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
        int hh = two(1), mm = two(4);
        if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return std::nullopt;
        offset = (hh * 3600LL + mm * 60LL) * (s[0] == '-' ? -1 : 1);
    }
    return (dt->first - offset) * 1000 + dt->second / 1'000'000;
}

std::string clean_title(const std::optional<std::string>& title) {
    if (!title) return {};
    std::string joined;
    for (const auto& w : tekst::words(*title)) joined += (joined.empty() ? "" : " ") + w;
    return joined.substr(0, tekst::byte_offset(joined, kTitleChars));
}

std::optional<Hendelse> map_event(const GoogleEvent& e, const std::optional<std::string>& epost) {
    if (e.status == "cancelled" || e.eventType == "outOfOffice" || e.eventType == "workingLocation")
        return std::nullopt;
    for (const auto& a : e.attendees)
        if (a.self && a.responseStatus == "declined") return std::nullopt;
    auto time = [](const std::optional<GoogleTid>& t) -> std::optional<std::int64_t> {
        if (!t || !t->dateTime) return std::nullopt;
        return rfc3339_ms(*t->dateTime);
    };
    auto start = time(e.start), end = time(e.end);
    if (!start || !end) return std::nullopt;
    Hendelse h{e.id, clean_title(e.summary), *start, std::max(*end, *start), {}, 0};
    bool present = false;
    std::set<std::string> seen;
    for (const auto& a : e.attendees) {
        if (a.resource) continue;
        add_people(h, present, epost, seen, a.email, a.displayName, a.self);
    }
    count_people(h, present, epost);
    return h;
}

std::optional<Hendelse> map_event(const GraphEvent& e, const std::optional<std::string>& epost) {
    if (e.isCancelled || e.isAllDay || (e.responseStatus && e.responseStatus->response == "declined"))
        return std::nullopt;
    auto start = e.start ? graph_time_ms(*e.start) : std::nullopt;
    auto end = e.end ? graph_time_ms(*e.end) : std::nullopt;
    if (!start || !end) return std::nullopt;
    Hendelse h{e.id, clean_title(e.subject), *start, std::max(*end, *start), {}, 0};
    bool present = false;
    std::set<std::string> seen;
    auto person = [&](const GraphDeltaker& d) {
        if (d.type == "resource" || !d.emailAddress) return;
        add_people(h, present, epost, seen, d.emailAddress->address, d.emailAddress->name, false);
    };
    if (e.organizer) person(*e.organizer);
    for (const auto& a : e.attendees) person(a);
    count_people(h, present, epost);
    return h;
}

std::vector<Hendelse> finish_read(std::vector<Hendelse> events, const Window& w) {
    std::erase_if(events, [&](const Hendelse& h) { return !(h.slutt > w.start && h.start < w.end); });
    std::stable_sort(events.begin(), events.end(), [](const Hendelse& a, const Hendelse& b) {
        return a.start != b.start ? a.start < b.start : a.slutt < b.slutt;
    });
    std::set<std::string> ids;
    std::erase_if(events, [&](const Hendelse& h) { return !ids.insert(h.id).second; });
    return events;
}

}  // namespace sorvi::kalender
