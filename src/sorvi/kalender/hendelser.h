#pragma once
// The providers' events pages (Google Calendar and Microsoft Graph), their
// addresses, and the mapping of their events into the page's Hendelse.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.h"

namespace sorvi::kalender {

// One timed event in the next seven days.
struct Hendelse {
    std::string id;
    std::string tittel;
    std::int64_t start = 0;
    std::int64_t slutt = 0;
    std::vector<std::string> deltakere;
    std::uint32_t antall_deltakere = 0;
    bool operator==(const Hendelse&) const = default;
};
STRICT_JSON_RECORD(Hendelse, SJ_FIELD(id), SJ_FIELD(tittel), SJ_FIELD(start), SJ_FIELD(slutt), SJ_FIELD(deltakere),
                   SJ_FIELD(antall_deltakere))

// ---- Google Calendar ----
struct GoogleTid {
    std::optional<std::string> dateTime;
};
STRICT_JSON_RECORD(GoogleTid, SJ_FIELD(dateTime))

struct GoogleDeltaker {
    std::string email;
    std::string displayName;
    bool self = false;
    bool resource = false;
    std::string responseStatus;
};
STRICT_JSON_RECORD(GoogleDeltaker, SJ_FIELD(email), SJ_FIELD(displayName), SJ_FIELD(self), SJ_FIELD(resource),
                   SJ_FIELD(responseStatus))

struct GoogleEvent {
    std::string id;
    std::optional<std::string> summary;
    std::string status;
    std::string eventType;
    std::optional<GoogleTid> start;
    std::optional<GoogleTid> end;
    std::vector<GoogleDeltaker> attendees;
};
STRICT_JSON_RECORD(GoogleEvent, SJ_FIELD(id), SJ_FIELD(summary), SJ_FIELD(status), SJ_FIELD(eventType),
                   SJ_FIELD(start), SJ_FIELD(end), SJ_FIELD(attendees))

struct GoogleSide {
    std::vector<GoogleEvent> items;
    std::optional<std::string> nextPageToken;
    static std::optional<GoogleSide> decode(std::string_view body);
};
STRICT_JSON_RECORD(GoogleSide, SJ_FIELD(items), SJ_FIELD(nextPageToken))

// ---- Microsoft Graph ----
struct GraphTid {
    std::string dateTime;
    std::string timeZone;
};
STRICT_JSON_RECORD(GraphTid, SJ_FIELD(dateTime), SJ_FIELD(timeZone))

struct GraphSvar {
    std::string response;
};
STRICT_JSON_RECORD(GraphSvar, SJ_FIELD(response))

struct GraphAdresse {
    std::string name;
    std::string address;
};
STRICT_JSON_RECORD(GraphAdresse, SJ_FIELD(name), SJ_FIELD(address))

struct GraphDeltaker {
    std::string type;
    std::optional<GraphAdresse> emailAddress;
};
STRICT_JSON_RECORD(GraphDeltaker, SJ_FIELD(type), SJ_FIELD(emailAddress))

struct GraphEvent {
    std::string id;
    std::optional<std::string> subject;
    std::optional<GraphTid> start;
    std::optional<GraphTid> end;
    bool isAllDay = false;
    bool isCancelled = false;
    std::optional<GraphSvar> responseStatus;
    std::vector<GraphDeltaker> attendees;
    std::optional<GraphDeltaker> organizer;
};
STRICT_JSON_RECORD(GraphEvent, SJ_FIELD(id), SJ_FIELD(subject), SJ_FIELD(start), SJ_FIELD(end), SJ_FIELD(isAllDay),
                   SJ_FIELD(isCancelled), SJ_FIELD(responseStatus), SJ_FIELD(attendees), SJ_FIELD(organizer))

struct GraphSide {
    std::vector<GraphEvent> value;
    std::optional<std::string> next_link;
    static std::optional<GraphSide> decode(std::string_view body);
};
STRICT_JSON_RECORD(GraphSide, SJ_FIELD(value), strict_json::field("@odata.nextLink", &R::next_link))

// ---- addresses and values ----
inline constexpr std::int64_t kWindowBefore = 43'200'000;  // 12 h
inline constexpr std::int64_t kWindowAfter = 604'800'000;  // 7 days
inline constexpr int kMaxPages = 5;

struct Window {
    std::int64_t start = 0, end = 0;
    static Window around(std::int64_t now_ms) { return {now_ms - kWindowBefore, now_ms + kWindowAfter}; }
};

// UTC, whole seconds: "%Y-%m-%dT%H:%M:%SZ" (the epoch when out of range).
std::string format_time(std::int64_t unix_ms);
std::string google_events_url(const Window& w, const std::optional<std::string>& page_token);
std::string graph_events_url(const Window& w);
// The next Graph page, when the link is https on the Graph host.
std::optional<std::string> graph_next_page(const std::optional<std::string>& link);

std::optional<std::int64_t> graph_time_ms(const GraphTid& t);
// An RFC 3339 date-time with its offset.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);
std::string clean_title(const std::optional<std::string>& title);

// `epost`: the connection's account address (lower case), when known.
std::optional<Hendelse> map_event(const GoogleEvent& e, const std::optional<std::string>& epost);
std::optional<Hendelse> map_event(const GraphEvent& e, const std::optional<std::string>& epost);
// Keeps what overlaps the window, sorted by start then end, each id once.
std::vector<Hendelse> finish_read(std::vector<Hendelse> events, const Window& w);

}  // namespace sorvi::kalender
