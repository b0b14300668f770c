// The calendar's pure pieces: provider pages, times, titles, addresses,
// the mapping of events and the token rules.
#include <gtest/gtest.h>

#include "sorvi/kalender/hendelser.h"
#include "sorvi/kalender/kalender.h"
#include "sorvi/kalender/oauth.h"
#include "sorvi/konto/browser.h"

namespace {

using namespace sorvi::kalender;

// 2025-03-04T09:15:42.750Z
constexpr std::int64_t kNow = 1'741'079'742'750;

// Zone names are compared exactly, so lower-case utc and an empty zone are refused. The time
// itself must not carry Z or an offset, even one that agrees with the zone. A fraction may have
// more than seven digits and is cut to milliseconds, .1234567 becoming 123, but a dot with no
// digits after it fails, as does a day that does not exist.
TEST(CalendarTimes, GraphTimesAreReadOnlyInUtcZones) {
    struct Case {
        std::string date_time, zone;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2025-03-04T09:30:00.0000000", "UTC", 1'741'080'600'000},
        {"2025-03-04T09:30:00.1234567", "UTC", 1'741'080'600'123},
        {"2025-03-04T09:30:00.123456789999", "Etc/UTC", 1'741'080'600'123},
        {"2025-03-04T09:30:00", "tzone://Microsoft/Utc", 1'741'080'600'000},
        {"2025-03-04T09:30:00", "Coordinated Universal Time", 1'741'080'600'000},
        {"2025-03-04T09:30:00.0000000", "W. Europe Standard Time", std::nullopt},
        {"2025-03-04T09:30:00.0000000", "utc", std::nullopt},
        {"2025-03-04T09:30:00.0000000", "", std::nullopt},
        {"2025-03-04T09:30:00Z", "UTC", std::nullopt},
        {"2025-03-04T09:30:00+01:00", "UTC", std::nullopt},
        {"2025-03-04T09:30:00.", "UTC", std::nullopt},
        {"2025-02-30T09:30:00", "UTC", std::nullopt},
        {"2025-03-04 09:30:00", "UTC", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(graph_time_ms({c.date_time, c.zone}), c.ms) << c.date_time << " " << c.zone;

    // An offset is subtracted to reach UTC: 09:30+01:00 is 08:30Z, and 09:30-00:30 is 10:00Z.
    // Without an offset the instant is unknown, so the text is refused rather than taken as UTC.
    EXPECT_EQ(rfc3339_ms("2025-03-04T09:30:00+01:00"), 1'741'077'000'000);
    EXPECT_EQ(rfc3339_ms("2025-03-04T09:30:00.5Z"), 1'741'080'600'500);
    EXPECT_EQ(rfc3339_ms("2025-03-04T09:30:00-00:30"), 1'741'082'400'000);
    EXPECT_EQ(rfc3339_ms("2025-03-04T09:30:00"), std::nullopt);
    EXPECT_EQ(rfc3339_ms("2025-03-04"), std::nullopt);
}

TEST(CalendarTimes, TitlesAreJoinedAndCut) {
    const std::string letters130(130, 'a');
    // The letter takes two bytes in UTF-8, so this is 121 characters in 242 bytes. The expected
    // 240 bytes are 120 whole characters; a limit counted in bytes would keep just 60.
    std::string ae121;
    for (int i = 0; i < 121; ++i) ae121 += "æ";
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // A run of white space becomes one space and disappears at the ends. The no-break space and
    // the em space count as white space too. A missing title and a blank one both give an empty
    // string.
    const Case cases[] = {
        {"  Ord\n\tTo", "Ord To"},
        {letters130, std::string(120, 'a')},
        {ae121, ae121.substr(0, 240)},
        {" \t\n ", ""},
        {std::string("Møte\u00a0med\u2003Kari"), "Møte med Kari"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out);
}

TEST(CalendarTimes, TheWindowAndTheEventsAddresses) {
    // The window reaches 12 hours back and 7 days ahead: 09:15:42 on 4 March gives 21:15:42 on 3
    // March and 09:15:42 on 11 March. The 750 milliseconds are dropped in the text.
    auto w = Window::around(kNow);
    EXPECT_EQ(format_time(w.start), "2025-03-03T21:15:42Z");
    EXPECT_EQ(format_time(w.end), "2025-03-11T09:15:42Z");
    // One millisecond before the epoch belongs to the second before it, so the division has to
    // round down; rounding towards zero would print 1970. A time too large to format falls back to
    // the epoch.
    EXPECT_EQ(format_time(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_time(INT64_MAX), "1970-01-01T00:00:00Z");

    const std::string google =
        "https://www.googleapis.com/calendar/v3/calendars/primary/events?timeMin=2025-03-03T21%3A15%3A42Z"
        "&timeMax=2025-03-11T09%3A15%3A42Z&singleEvents=true&orderBy=startTime&maxResults=250"
        "&fields=items%28id%2Csummary%2Cstatus%2CeventType%2Cstart%2Cend%2Cattendees%28email%2CdisplayName%2Cself"
        "%2Cresource%2CresponseStatus%29%29%2CnextPageToken";
    EXPECT_EQ(google_events_url(w, std::nullopt), google);
    // The token is form-encoded, the space as a plus and the slash as %2F, and is appended after
    // the unchanged first address. An empty token still adds the parameter; leaving it out takes a
    // missing token.
    EXPECT_EQ(google_events_url(w, "p 2/x"), google + "&pageToken=p+2%2Fx");
    EXPECT_EQ(google_events_url(w, ""), google + "&pageToken=");
    EXPECT_EQ(graph_events_url(w),
              "https://graph.microsoft.com/v1.0/me/calendarView?startDateTime=2025-03-03T21%3A15%3A42Z"
              "&endDateTime=2025-03-11T09%3A15%3A42Z&%24select=id%2Csubject%2Cstart%2Cend%2CisAllDay%2CisCancelled"
              "%2CresponseStatus%2Cattendees%2Corganizer&%24orderby=start%2FdateTime&%24top=100");

    struct Link {
        std::optional<std::string> link;
        bool followed;
    };
    // A link is followed when the scheme is https and the whole host name matches; another port is
    // accepted. The name with something appended is a different host, so comparing the beginning
    // of the address would not be enough.
    const Link links[] = {
        {"https://graph.microsoft.com/v1.0/me/calendarView?$skiptoken=2", true},
        {"https://graph.microsoft.com:8443/v1.0/me/calendarView?$skiptoken=2", true},
        {"http://graph.microsoft.com/v1.0/me/calendarView", false},
        {"https://evil.example/v1.0/me/calendarView", false},
        {"https://graph.microsoft.com.evil.example/x", false},
        {"not an address", false},
        {std::nullopt, false},
    };
    for (const auto& l : links) EXPECT_EQ(graph_next_page(l.link).has_value(), l.followed) << l.link.value_or("none");
}

// Runs each body through both decoders, which look at different keys: Google at items and
// nextPageToken, Graph at value and @odata.nextLink. A mistake under the other provider's key is
// therefore ignored as unknown, and this explains the rows where the two results differ.
TEST(CalendarPages, WhatFailsAPageAndWhatIsSkipped) {
    struct Case {
        std::string body;
        bool google_ok, graph_ok;
    };
    // One bad entry fails the whole page. Null is accepted for optional texts such as summary, but
    // not for lists, flags or a Google id. Unknown keys may hold any JSON, while a repeated key or
    // text after the document is refused. An empty array passes as an empty page.
    const Case cases[] = {
        {"", false, false},
        {"{}", true, true},
        {" {} \n", true, true},
        {"{} x", false, false},
        {"5", false, false},
        {"[]", true, true},
        {R"([[],null,1])", false, false},
        {R"({"items":null,"value":null})", false, false},
        {R"({"items":[{"id":"a","id":"b"}],"value":[{"id":"a","id":"b"}]})", false, false},
        {R"({"items":[{"attendees":null}],"value":[{"attendees":null}]})", false, false},
        {R"({"items":[{"summary":null,"kind":"x","etag":{"a":[1,{"b":null}]}}],"@odata.context":7})", true, true},
        {R"({"items":[{"start":{"date":"2025-03-04","timeZone":"Europe/Oslo"}}]})", true, true},
        {R"({"items":[{"attendees":[{"self":null}]}]})", false, true},
        {R"({"items":[{"id":null}]})", false, true},
        {R"({"nextPageToken":5})", false, true},
        {R"({"items":[5]})", false, true},
        {R"({"value":[{"isAllDay":null}]})", true, false},
        {R"({"value":[{"start":"09:00"}]})", true, false},
        {R"({"@odata.nextLink":5})", true, false},
        {R"({"value":[{"organizer":{"emailAddress":{"name":"A"}},"responseStatus":null}]})", true, true},
        {R"({"value":[{"organizer":{"emailAddress":{"address":null}}}]})", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GoogleSide::decode(c.body).has_value(), c.google_ok) << c.body;
        EXPECT_EQ(GraphSide::decode(c.body).has_value(), c.graph_ok) << c.body;
    }
    auto g = GoogleSide::decode(R"({"items":[{"id":"e","summary":null,"start":{"date":"2025-03-04"}}],
                                    "nextPageToken":null})");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->nextPageToken);
    EXPECT_FALSE(g->items[0].summary);
    EXPECT_FALSE(g->items[0].start->dateTime);
    // The entry has a date but no dateTime, so the page decodes and the event is left out
    // afterwards, when it is mapped.
    EXPECT_FALSE(map_event(g->items[0], std::nullopt)) << "an all-day entry has no time";
}

// A Google event from 10:00 to 11:00 UTC on the day of kNow.
sorvi::kalender::GoogleEvent google_event(std::vector<GoogleDeltaker> people) {
    GoogleEvent e;
    e.id = "g1";
    e.summary = " Planlegging ";
    // 11:00+01:00 is 10:00 UTC. Start and end show the same time of day on purpose: code that
    // ignored the offset would produce an event of no length.
    e.start = GoogleTid{"2025-03-04T11:00:00+01:00"};
    e.end = GoogleTid{"2025-03-04T11:00:00Z"};
    e.attendees = std::move(people);
    return e;
}

// The names list the others once each, with the address where a name is blank. The count is those
// others plus one for the user, added when the user is known, by the self mark or by address, and
// at least one other person remains.
TEST(CalendarMapping, PeopleAndTheCount) {
    GoogleDeltaker self{"meg@firma.no", "Meg", true, false, "accepted"};
    GoogleDeltaker room{"rom@firma.no", "Rom 1", false, true, ""};
    GoogleDeltaker ola{" ola@firma.no ", "Ola   Nordmann", false, false, ""};
    // Has the same address as the entry before it once spaces are trimmed, so the two are one
    // person and the first name is kept.
    GoogleDeltaker ola_again{"ola@firma.no", "Ola", false, false, ""};
    GoogleDeltaker nameless{"per@firma.no", "", false, false, ""};
    GoogleDeltaker kari_mixed{"Kari.Nordmann@Firma.no ", "Kari", false, false, ""};
    GoogleDeltaker nobody{" ", " ", false, false, ""};
    GoogleDeltaker lise{"lise@firma.no", "Lise", false, false, ""};
    struct Case {
        std::string what;
        std::vector<GoogleDeltaker> people;
        std::optional<std::string> epost;
        std::vector<std::string> names;
        std::uint32_t count;
    };
    // Three others with a known address give 4, even though that address is not on the list, while
    // the same three with no known user give 3. Rooms and entries with neither name nor address
    // add nothing, so the user alone with a room gives 0 rather than 1.
    const Case cases[] = {
        {"only rooms and the user", {self, room}, std::nullopt, {}, 0},
        {"the user's own appointment with a known address", {}, "meg@firma.no", {}, 0},
        {"three others and a known address", {ola, nameless, lise}, "kari@firma.no", {"Ola Nordmann", "per@firma.no", "Lise"}, 4},
        {"three others, the user marked by self", {self, ola, nameless, lise}, std::nullopt,
         {"Ola Nordmann", "per@firma.no", "Lise"}, 4},
        {"three others, the user unknown", {ola, nameless, lise}, std::nullopt, {"Ola Nordmann", "per@firma.no", "Lise"}, 3},
        {"the same trimmed address twice", {ola, ola_again}, std::nullopt, {"Ola Nordmann"}, 1},
        {"the user's address in other letter case", {kari_mixed, ola}, "kari.nordmann@firma.no", {"Ola Nordmann"}, 2},
        {"no address and no name", {nobody, ola}, std::nullopt, {"Ola Nordmann"}, 1},
    };
    for (const auto& c : cases) {
        auto h = map_event(google_event(c.people), c.epost);
        ASSERT_TRUE(h) << c.what;
        EXPECT_EQ(h->deltakere, c.names) << c.what;
        EXPECT_EQ(h->antall_deltakere, c.count) << c.what;
        EXPECT_EQ(h->tittel, "Planlegging");
        EXPECT_EQ(h->start, 1'741'082'400'000);
        EXPECT_EQ(h->slutt, 1'741'086'000'000);
    }
    std::vector<GoogleDeltaker> crowd;
    for (int i = 0; i < 60; ++i) crowd.push_back({"p" + std::to_string(i) + "@x.no", "", false, false, ""});
    auto many = map_event(google_event(crowd), "meg@firma.no");
    ASSERT_TRUE(many);
    // The list stops at 50 names, p0 to p49. The count follows the shortened list plus the user,
    // so it is 51 and not 61.
    EXPECT_EQ(many->deltakere.size(), 50u);
    EXPECT_EQ(many->deltakere.back(), "p49@x.no");
    EXPECT_EQ(many->antall_deltakere, 51u);
}

TEST(CalendarMapping, EventsThatAreLeftOut) {
    // Generic so that it takes both Google and Graph events. It passes no user address, so a
    // declined invitation is recognised by the event's own marks.
    auto kept = [](auto e) { return map_event(e, std::nullopt).has_value(); };
    auto g = google_event({});
    EXPECT_TRUE(kept(g));
    auto cancelled = g;
    cancelled.status = "cancelled";
    auto away = g;
    away.eventType = "outOfOffice";
    auto working = g;
    working.eventType = "workingLocation";
    // An event goes when the user has declined it. The same answer from someone else, in the next
    // line, leaves it in place.
    auto declined = google_event({{"meg@firma.no", "", true, false, "declined"}});
    auto declined_other = google_event({{"ola@firma.no", "", false, false, "declined"}});
    auto no_offset = g;
    no_offset.start = GoogleTid{"2025-03-04T10:00:00"};
    for (const auto& e : {cancelled, away, working, declined, no_offset}) EXPECT_FALSE(kept(e)) << e.status << e.eventType;
    EXPECT_TRUE(kept(declined_other));
    auto backwards = g;
    backwards.end = GoogleTid{"2025-03-04T09:00:00Z"};
    // An end before the start is moved up to the start, so the event stays with a length of zero
    // and later code never meets a negative one.
    EXPECT_EQ(map_event(backwards, std::nullopt)->slutt, map_event(backwards, std::nullopt)->start);

    GraphEvent m;
    m.id = "m1";
    m.subject = "Status";
    m.start = GraphTid{"2025-03-04T10:00:00.0000000", "UTC"};
    m.end = GraphTid{"2025-03-04T11:00:00.0000000", "UTC"};
    m.organizer = GraphDeltaker{"required", GraphAdresse{"Sjef", "sjef@firma.no"}};
    m.attendees = {{"resource", GraphAdresse{"Rom", "rom@firma.no"}},
                   {"required", std::nullopt},
                   {"required", GraphAdresse{"Sjef Selv", "SJEF@firma.no"}},
                   {"optional", GraphAdresse{"", "Meg@Firma.no"}},
                   {"required", GraphAdresse{"Ola", "ola@firma.no"}}};
    auto h = map_event(m, "meg@firma.no");
    ASSERT_TRUE(h);
    // Seen keys keep their letter case; the user's own address does not.
    EXPECT_EQ(h->deltakere, (std::vector<std::string>{"Sjef", "Sjef Selv", "Ola"}));
    EXPECT_EQ(h->antall_deltakere, 4u);
    // Each copy changes one field of an event that was just accepted, so a failure points to one
    // rule: all-day, cancelled, declined, or a time in a zone that is not UTC.
    auto all_day = m;
    all_day.isAllDay = true;
    auto gone = m;
    gone.isCancelled = true;
    auto said_no = m;
    said_no.responseStatus = GraphSvar{"declined"};
    auto zoned = m;
    zoned.end = GraphTid{"2025-03-04T11:00:00", "W. Europe Standard Time"};
    for (const auto& e : {all_day, gone, said_no, zoned}) EXPECT_FALSE(kept(e));
}

TEST(CalendarMapping, AReadKeepsTheWindowInOrderOncePerId) {
    const Window w = Window::around(kNow);
    auto ev = [](std::string id, std::int64_t start, std::int64_t end) { return Hendelse{id, "", start, end, {}, 0}; };
    const std::int64_t h = 3'600'000;
    // Tries both edges of the window. An event that ends exactly at its start is out, and so is
    // one that starts exactly at its end, while one starting a millisecond earlier stays. The
    // running event began 11 hours ago and is kept.
    auto out = finish_read({ev("late", kNow + 2 * h, kNow + 3 * h), ev("running", kNow - 11 * h, kNow + h),
                            ev("ended-at-start", w.start - h, w.start), ev("dup", kNow + h, kNow + 2 * h),
                            ev("short", kNow + h, kNow + h + 1), ev("dup", kNow + 4 * h, kNow + 5 * h),
                            ev("beyond", w.end, w.end + h), ev("last-in", w.end - 1, w.end + h)},
                           w);
    std::vector<std::string> ids;
    for (const auto& e : out) ids.push_back(e.id);
    // Sorted by start and then by end: short and dup both start in one hour, and short comes first
    // because it ends sooner, although dup came earlier in the input and in the alphabet. Of the
    // two events called dup, the one starting in one hour remains, as the next line checks.
    EXPECT_EQ(ids, (std::vector<std::string>{"running", "short", "dup", "late", "last-in"}));
    EXPECT_EQ(out[2].start, kNow + h);
}

// Sorts failed answers into those worth trying again and those the provider has decided. 408, 429
// and 503 are Unavailable and carry no code, even when the body has one; the other statuses here
// are Rejected.
TEST(CalendarTokens, FailedAnswersAreClassified) {
    using K = KallFeil::Kind;
    struct Case {
        std::uint16_t status;
        std::string body;
        KallFeil out;
    };
    // The code is looked for in three places: error as a string, error.code as a string, and
    // error.status when error.code is a number, as in the 403 row. A body that is not JSON or has
    // another shape leaves the code empty but keeps the status.
    const Case cases[] = {
        {503, R"({"error":"x"})", {K::Unavailable, 503, std::nullopt}},
        {429, "", {K::Unavailable, 429, std::nullopt}},
        {408, "", {K::Unavailable, 408, std::nullopt}},
        {400, R"({"error":"invalid_grant"})", {K::Rejected, 400, "invalid_grant"}},
        {401, R"({"error":{"code":"InvalidAuthenticationToken","message":"m"}})", {K::Rejected, 401, "InvalidAuthenticationToken"}},
        {403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})", {K::Rejected, 403, "PERMISSION_DENIED"}},
        {400, "<html>", {K::Rejected, 400, std::nullopt}},
        {404, R"({"fault":"x"})", {K::Rejected, 404, std::nullopt}},
        {400, R"({"error":5})", {K::Rejected, 400, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_answer(c.status, c.body), c.out) << c.status << " " << c.body;
    EXPECT_EQ(classify_answer(400, R"({"error":"invalid_grant"})").debug(),
              R"(Rejected { status: 400, code: Some("invalid_grant") })");

    // An answer needs an access token, a whole number for expires_in and no repeated key; unknown
    // fields are skipped and a null scope counts as missing. The 0 is kept as it came, so what it
    // means for the token's lifetime is settled after decoding.
    auto read = [](std::string_view body) { return strict_json::read_text<Tokens>(body, {.refuse_duplicates = true}); };
    EXPECT_FALSE(read(R"({"refresh_token":"r"})")) << "no access token";
    EXPECT_FALSE(read(R"({"access_token":"a","expires_in":3600.5})"));
    EXPECT_FALSE(read(R"({"access_token":"a","access_token":"b"})"));
    auto t = read(R"({"access_token":"a","token_type":"Bearer","expires_in":0,"scope":null})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires_in, 0);
    EXPECT_FALSE(t->scope);
}

// Builds three dot-separated parts with the payload in the middle. The encoder leaves out padding;
// with padded set, equals signs are added until the length is a multiple of four, because both
// spellings must be readable.
std::string id_token(const std::string& payload, bool padded = false) {
    auto p = sorvi::konto::base64url(payload);
    if (padded)
        while (p.size() % 4) p += '=';
    return "eyJhbGciOiJSUzI1NiJ9." + p + ".c2ln";
}

TEST(CalendarTokens, ScopesAndTheAccountAddress) {
    auto tokens = [](std::optional<std::string> scope) {
        Tokens t;
        t.access_token = "a";
        t.scope = std::move(scope);
        return t;
    };
    struct Case {
        std::optional<std::string> scope;
        Leverandor l;
        bool granted;
    };
    // Microsoft scopes match in any letter case, with or without the address in front, and
    // Calendars.Read also satisfies the narrower request. Google's must match exactly. A missing
    // scope counts as granted, since OAuth lets a server omit it when it grants what was asked
    // for, but an empty one grants nothing.
    const Case cases[] = {
        {"openid profile email Calendars.Read", Leverandor::microsoft, true},
        {"https://graph.microsoft.com/CALENDARS.READBASIC offline_access", Leverandor::microsoft, true},
        {"openid profile email User.Read", Leverandor::microsoft, false},
        {"openid https://www.googleapis.com/auth/calendar.events.readonly", Leverandor::google, true},
        {"openid https://www.googleapis.com/auth/Calendar.Events.Readonly", Leverandor::google, false},
        {"openid\u2003https://www.googleapis.com/auth/calendar.events.readonly", Leverandor::google, true},
        {"", Leverandor::google, false},
        {std::nullopt, Leverandor::google, true},
        {std::nullopt, Leverandor::microsoft, true},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_granted(tokens(c.scope), c.l), c.granted) << c.scope.value_or("none");

    struct Address {
        std::optional<std::string> token;
        std::optional<std::string> address;
    };
    // The email is used before preferred_username. If it is present but has no @ the result is
    // empty, without trying the other field; if it is null the other field is used. The address is
    // trimmed and put in lower case, including letters outside ASCII such as Æ. A token that
    // cannot be read gives no address and no error.
    const Address addresses[] = {
        {id_token(R"({"preferred_username":" Kari.Nordmann@Firma.NO "})"), "kari.nordmann@firma.no"},
        {id_token(R"({"email":"kari","preferred_username":"kari@firma.no"})"), std::nullopt},
        {id_token(R"({"email":"Ærlig@firma.no","sub":1})", true), "ærlig@firma.no"},
        {id_token(R"({"email":null,"preferred_username":"ola@x.no"})"), "ola@x.no"},
        {id_token(R"(["kari@firma.no"])"), std::nullopt},
        {id_token("not json"), std::nullopt},
        {"only-one-part", std::nullopt},
        {"a.!!!.b", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& a : addresses) EXPECT_EQ(account_address(a.token), a.address) << a.token.value_or("none");
}

TEST(CalendarStore, StoredConnectionsThatAreRead) {
    struct Case {
        std::string bytes;
        std::optional<Lagret> out;
    };
    // Only version 1 with a known provider and a refresh token that is not empty is read. Unknown
    // fields and surrounding spaces are tolerated, but a repeated key or text after the object is
    // not. The calendar service removes a stored item that gives no value here.
    const Case cases[] = {
        {R"({"v":1,"leverandor":"google","refresh_token":"r","epost":"kari@firma.no"})",
         Lagret{1, Leverandor::google, "r", "kari@firma.no"}},
        {R"( {"v":1,"leverandor":{"microsoft":null},"refresh_token":"r","extra":[1]} )",
         Lagret{1, Leverandor::microsoft, "r", std::nullopt}},
        {R"({"v":1,"leverandor":"google","refresh_token":""})", std::nullopt},
        {R"({"v":2,"leverandor":"google","refresh_token":"r"})", std::nullopt},
        {R"({"v":256,"leverandor":"google","refresh_token":"r"})", std::nullopt},
        {R"({"v":1,"leverandor":"apple","refresh_token":"r"})", std::nullopt},
        {R"({"v":1,"leverandor":"google"})", std::nullopt},
        {R"({"v":1,"leverandor":"google","refresh_token":"r","v":1})", std::nullopt},
        {R"({"v":1,"leverandor":"google","refresh_token":"r"} x)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_lagret(c.bytes), c.out) << c.bytes;
    // A missing address is written as null instead of being left out, so the stored text has the
    // same four keys in the same order.
    EXPECT_EQ(strict_json::to_text(Lagret{1, Leverandor::google, "r", std::nullopt}),
              R"({"v":1,"leverandor":"google","refresh_token":"r","epost":null})");
}

}  // namespace
