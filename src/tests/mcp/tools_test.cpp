// The meeting tools and the reading they rest on, on a fixture folder.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "sorvi/mcp/kilde.h"
#include "sorvi/mcp/server.h"

namespace {

using namespace mcp_test;
using sorvi::mcp::server::Json;
namespace kilde = sorvi::mcp::kilde;

// gtest builds a new fixture for each test, so meetings written by one test do not reach the next.
// The zone is pinned because start times are rendered, and day filters cut, in local time;
// elsewhere the expected texts would differ.
struct Tools : ::testing::Test {
    ScopedZone zone{"Europe/Oslo"};
    DataFolder f;

    // An unknown tool name comes back as no value, while a tool that refuses its arguments still
    // gives a result, with isError set. This helper fails the test for the first kind and leaves
    // the second to error_text.
    Json call(std::string_view tool, const Json& args = Json::object()) {
        auto r = sorvi::mcp::server::call_tool(f.data(), tool, args);
        EXPECT_TRUE(r.has_value()) << tool;
        return r.value_or(Json());
    }
    // Keeps the order of the result, so comparing with a vector checks the sorting as well as the
    // selection.
    static std::vector<std::string> ids(const Json& result, const char* list = "meetings") {
        std::vector<std::string> out;
        for (const auto& m : result["structuredContent"][list]) out.push_back(m["id"]);
        return out;
    }
    static std::string error_text(const Json& result) {
        EXPECT_TRUE(result["isError"].get<bool>());
        EXPECT_FALSE(result.contains("structuredContent"));
        return result["content"][0]["text"];
    }
};

TEST_F(Tools, TheTextOfASuccessIsTheStructuredContentPrettyAndSorted) {
    // The separators are mixed on purpose: comma, line break and semicolon. Pieces are trimmed and
    // blank ones dropped, so three names remain.
    f.meeting("moote-0000-a", kNov13, "Plan", "u1", "Kari Nordmann, Ola\nPer;  ;");
    const Json r = call("list_meetings");
    EXPECT_FALSE(r["isError"].get<bool>());
    EXPECT_EQ(r["content"][0]["text"].get<std::string>(), r["structuredContent"].dump(2));
    const Json m = r["structuredContent"]["meetings"][0];
    EXPECT_EQ(m["start"], "2025-11-13T16:03:00+01:00");
    EXPECT_EQ(m["participants"], Json::array({"Kari Nordmann", "Ola", "Per"}));
    EXPECT_EQ(m["duration_min"], 30);
    EXPECT_EQ(m["status"], "done");
    EXPECT_EQ(m["has_notes"], false);
    EXPECT_EQ(m["summary"], "");
    EXPECT_TRUE(m["folder"].is_null());
    EXPECT_EQ(r.dump().find(R"({"content":)"), 0u);
}

TEST_F(Tools, ToolNamesAreExact) {
    // The match is exact, without trimming or case folding. call_tool is used directly because
    // call would count the missing value as a failure.
    for (const char* name : {"List_meetings", "list_meetings ", "delete_meeting", ""})
        EXPECT_FALSE(sorvi::mcp::server::call_tool(f.data(), name, Json::object())) << name;
}

TEST_F(Tools, OnlyTheActiveOwnersMeetingsAreSeenAndAnotherOwnersLooksMissing) {
    f.meeting("moote-0000-a", kNov13, "Mine");
    f.meeting("moote-0000-b", kNov13 + kHour, "Theirs", "u2");
    f.meeting("moote-0000-c", kNov13 + 2 * kHour, "Nobody's", std::nullopt);
    EXPECT_EQ(ids(call("list_meetings")), std::vector<std::string>{"moote-0000-a"});
    // A meeting owned by someone else gets the same message as an id that does not exist, so the
    // answer does not tell that it is there. A missing id reads as the empty one.
    EXPECT_EQ(error_text(call("get_meeting", {{"id", "moote-0000-b"}})), "no meeting with id «moote-0000-b»");
    EXPECT_EQ(error_text(call("get_meeting", {{"id", "x"}})), "no meeting with id «x»");
    EXPECT_EQ(error_text(call("get_meeting")), "no meeting with id «»");
    EXPECT_EQ(call("get_meeting", {{"id", "moote-0000-a"}})["structuredContent"]["title"], "Mine");
    // With no active owner the view turns round: the meeting without an owner is listed and u1's
    // is gone. ASSERT stops here if the state was not written, since the next check builds on it.
    ASSERT_TRUE(sorvi::eier::write_owner_state(f.data(), {std::nullopt, false}));
    EXPECT_EQ(ids(call("list_meetings")), std::vector<std::string>{"moote-0000-c"});
}

TEST_F(Tools, LimitsAndUnreadableArguments) {
    // 101 meetings are one more than the upper limit, so the 500 case can show the cut at 100.
    // Starts are one second apart, which makes moote-lim-200 the newest.
    for (int i = 0; i < 101; ++i) f.meeting("moote-lim-" + std::to_string(100 + i), kNov13 + i * 1000, "M");
    struct Case {
        Json args;
        std::size_t count;
    };
    // A missing or null limit means 20, and arguments that are not an object count as none given.
    // Numbers outside the range are pulled into it: 0 becomes 1 and 500 becomes 100.
    for (const auto& c : std::vector<Case>{{Json::object(), 20},
                                           {Json::array(), 20},
                                           {"text", 20},
                                           {{{"limit", 0}}, 1},
                                           {{{"limit", 7}}, 7},
                                           {{{"limit", 500}}, 100},
                                           {{{"limit", nullptr}}, 20}})
        EXPECT_EQ(ids(call("list_meetings", c.args)).size(), c.count) << c.args.dump();
    EXPECT_EQ(ids(call("list_meetings"))[0], "moote-lim-200");
    for (const Json& bad : {Json{{"limit", -1}}, Json{{"limit", 2.5}}, Json{{"limit", "5"}}, Json{{"from", 5}},
                            Json{{"query", true}}}) {
        EXPECT_EQ(error_text(call("list_meetings", bad)).rfind("bad arguments: ", 0), 0u) << bad.dump();
        // This case cannot be repeated for search: setting query to "m" below would overwrite the
        // bad value and leave valid arguments.
        if (bad.contains("query")) continue;
        Json with_query = bad;
        with_query["query"] = "m";
        EXPECT_EQ(error_text(call("search_meetings", with_query)).rfind("bad arguments: ", 0), 0u) << bad.dump();
    }
    EXPECT_EQ(error_text(call("search_meetings", {{"query", "m"}, {"in_transcript", nullptr}})).rfind("bad arguments", 0), 0u);
}

TEST_F(Tools, DaysAreLocalAndDatesAreChecked) {
    // 00:30 in Oslo on 14 November is 23:30 UTC on the 13th.
    f.meeting("moote-day-1", kNov13 + 8 * kHour + 27 * 60'000, "Late");
    f.meeting("moote-day-2", kNov13, "Afternoon");
    f.meeting("moote-day-3", kNov13 - 24 * kHour, "Day before");
    struct Case {
        Json args;
        std::vector<std::string> ids;
    };
    // Both bounds are whole local days, inclusive. A time after the date is ignored: taken as an
    // instant, 23:59Z would lie after both the 23:30Z and the 15:03Z meeting and nothing would be
    // found. The day may lack its leading zero, a blank bound is no bound, and a range that ends
    // before it starts is empty, not an error.
    const std::vector<Case> cases = {
        {Json::parse(R"({"from":"2025-11-14","to":"2025-11-14"})"), {"moote-day-1"}},
        {Json::parse(R"({"from":"2025-11-13","to":"2025-11-13"})"), {"moote-day-2"}},
        {Json::parse(R"({"from":" 2025-11-13T23:59:00Z"})"), {"moote-day-1", "moote-day-2"}},
        {Json::parse(R"({"to":"2025-11-12"})"), {"moote-day-3"}},
        {Json::parse(R"({"from":"2025-11-14","to":"2025-11-12"})"), {}},
        {Json::parse(R"({"from":"2025-11-3","to":"2025-11-12"})"), {"moote-day-3"}},
        {Json::parse(R"({"from":"  "})"), {"moote-day-1", "moote-day-2", "moote-day-3"}}};
    for (const auto& c : cases) EXPECT_EQ(ids(call("list_meetings", c.args)), c.ids) << c.args.dump();
    // The leading space added to the argument is absent from the expected message, which shows
    // that the date is trimmed before it is quoted.
    for (const char* bad : {"12.11.2025", "2025-02-30", "2025-13-01", "2025-11-1x"})
        EXPECT_EQ(error_text(call("list_meetings", {{"from", std::string(" ") + bad}})),
                  std::string("bad date «") + bad + "»: use YYYY-MM-DD");
    EXPECT_EQ(error_text(call("list_meetings", {{"from", "x"}, {"to", "y"}})), "bad date «x»: use YYYY-MM-DD");
}

TEST_F(Tools, FoldersByIdOrNameAndTheirCounts) {
    f.folders(R"([{"id":"m1","navn":"Salg","opprettet":1},{"id":"m2","navn":"Drift"},{"id":"m3","name":"Tom"}])");
    f.meeting("moote-fold-1", kNov13, "A", "u1", {}, "m1");
    f.meeting("moote-fold-2", kNov13 + 1, "B", "u1", {}, "m2");
    f.meeting("moote-fold-3", kNov13 + 2, "C", "u1", {}, "m1");
    // This meeting points to a folder that is not in the list, and the next one sits in m1 but
    // belongs to u2. Neither may appear in a folder's listing or count.
    f.meeting("moote-fold-4", kNov13 + 3, "D", "u1", {}, "gone");
    f.meeting("moote-fold-5", kNov13 + 4, "E", "u2", {}, "m1");
    struct Case {
        std::string folder;
        std::vector<std::string> ids;
    };
    // The filter is resolved against the folder list first, by trimmed id or by name regardless of
    // case. That is why "gone" finds nothing although moote-fold-4 carries that very id. A blank
    // filter is no filter.
    for (const auto& c : std::vector<Case>{{"salg", {"moote-fold-3", "moote-fold-1"}},
                                           {" m2 ", {"moote-fold-2"}},
                                           {"Ukjent", {}},
                                           {"gone", {}},
                                           {" ", {"moote-fold-4", "moote-fold-3", "moote-fold-2", "moote-fold-1"}}})
        EXPECT_EQ(ids(call("list_meetings", {{"folder", c.folder}})), c.ids) << c.folder;
    EXPECT_EQ(call("list_folders")["structuredContent"]["folders"],
              Json::parse(R"([{"id":"m1","meetings":2,"name":"Salg"},{"id":"m2","meetings":1,"name":"Drift"},
                              {"id":"m3","meetings":0,"name":"Tom"}])"));
    f.folders(R"({"mapper":[{"id":"m1","navn":"Salg"}],"annet":1})");
    EXPECT_EQ(call("list_folders")["structuredContent"]["folders"].size(), 1u);
}

// A folder that does not read, or a damaged list, costs only the folders
// it touches: the assistants see every other.
TEST_F(Tools, EveryFolderThatStillReadsIsListed) {
    f.meeting("moote-fold-1", kNov13, "A", "u1", {}, "m1");
    f.meeting("moote-fold-3", kNov13 + 1, "C", "u1", {}, "m3");
    const std::string whole = R"([{"id":"m1","navn":"Salg"},{"id":"m2","navn":"Drift"},{"id":"m3","navn":"Kunder"}])";
    // The cut text stops after "Ku", so the third object is never closed, yet the two before it
    // are kept. The garbling overwrites the 12 characters from the opening brace of m2 with
    // unbalanced quotes and brackets, and the reader has to pick up again at m3. The 0xFF byte
    // replaces the r in Drift and comes back as U+FFFD, so the folder survives with a valid name.
    const struct {
        const char* what;
        std::string text;
        Json folders;
    } cases[] = {
        {"one without a name", R"([{"id":"m1","navn":"Salg"},{"id":"m2"},{"id":"m3","navn":"Kunder"}])",
         Json::parse(R"([{"id":"m1","meetings":1,"name":"Salg"},{"id":"m3","meetings":1,"name":"Kunder"}])")},
        {"cut inside the third", whole.substr(0, whole.find("Kunder") + 2),
         Json::parse(R"([{"id":"m1","meetings":1,"name":"Salg"},{"id":"m2","meetings":0,"name":"Drift"}])")},
        {"the second garbled", std::string(whole).replace(whole.find("{\"id\":\"m2\""), 12, "\x01#}]\"{x\x01#}]\""),
         Json::parse(R"([{"id":"m1","meetings":1,"name":"Salg"},{"id":"m3","meetings":1,"name":"Kunder"}])")},
        {"a byte that is no UTF-8", std::string(whole).replace(whole.find("Drift") + 1, 1, "\xFF"),
         Json::parse("[{\"id\":\"m1\",\"meetings\":1,\"name\":\"Salg\"},{\"id\":\"m2\",\"meetings\":0,\"name\":\"D\xEF\xBF\xBD" "ift\"},"
                     "{\"id\":\"m3\",\"meetings\":1,\"name\":\"Kunder\"}]")},
    };
    for (const auto& c : cases) {
        f.folders(c.text);
        EXPECT_EQ(call("list_folders")["structuredContent"]["folders"], c.folders) << c.what;
    }
}

TEST_F(Tools, ListQueryWordsMustAllBeInTitleOrParticipants) {
    f.meeting("moote-qq-1", kNov13, "Budsjettmøte", "u1", "Kari\nOla");
    f.meeting("moote-qq-2", kNov13 + 1, "Budsjett", "u1", "Per");
    // Words are matched separately and may hit different fields: budsjett is in the title, ola
    // among the participants. moote-qq-2 has the first word but not the second.
    EXPECT_EQ(ids(call("list_meetings", {{"query", "BUDSJETT ola"}})), std::vector<std::string>{"moote-qq-1"});
    EXPECT_EQ(ids(call("list_meetings", {{"query", "sjett"}})).size(), 2u);
}

TEST_F(Tools, SearchMatchesWholeFieldsOrSnippets) {
    sorvi::mote::referat::Referat r;
    // A field of up to 300 characters is returned whole; a longer one becomes a window of 200 that
    // starts at most 80 before the hit. The lengths sit on these edges: 8 + 292 = 300 stays whole
    // and 8 + 293 = 301 is cut.
    r.sammendrag = std::string(80, 'a') + "budsjett" + std::string(300, 'z');
    r.beslutninger = {punkt("Kjøpe ny server", "Ola"), punkt("budsjett" + std::string(292, 'y')),
                      punkt("budsjett" + std::string(293, 'y'))};
    r.oppgaver = {punkt(std::string(81, 'c') + "budsjett" + std::string(300, 'z'))};
    f.meeting("moote-ss-1", kNov13, "Budsjett", "u1", "Kari", std::nullopt, r);
    write_text(f.data() / "moter/moote-ss-1/transkript.txt", "[S0001 ~00:00] om budsjett\n");

    const Json ola = call("search_meetings", {{"query", "ola"}})["structuredContent"]["results"][0];
    EXPECT_EQ(ola["matches"], Json::parse(R"j([{"field":"decision","text":"Kjøpe ny server (Ola)"}])j"));

    const std::string e = "\u2026";
    const Json hit = call("search_meetings", {{"query", "budsjett"}, {"in_transcript", true}})["structuredContent"]["results"][0];
    // The summary's hit is at 80, so its window starts at 0 without a leading ellipsis: 80 + 8 +
    // 112 = 200. The task's hit is at 81, so its window starts at 1 and is marked at both ends.
    // The transcript hit ends in an ellipsis where the line break was.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"title", "Budsjett"},
        {"summary", std::string(80, 'a') + "budsjett" + std::string(112, 'z') + e},
        {"decision", "budsjett" + std::string(292, 'y')},
        {"decision", "budsjett" + std::string(192, 'y') + e},
        {"task", e + std::string(80, 'c') + "budsjett" + std::string(112, 'z') + e},
        {"transcript", "[S0001 ~00:00] om budsjett" + e}};
    ASSERT_EQ(hit["matches"].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(hit["matches"][i]["field"], want[i].first) << i;
        EXPECT_EQ(hit["matches"][i]["text"], want[i].second) << i;
    }
    // The word om stands in the transcript alone, which is searched on request, so this finds
    // nothing.
    EXPECT_EQ(call("search_meetings", {{"query", "om budsjett"}})["structuredContent"]["results"], Json::array());
    // The query is checked before the dates, so the bad from goes unreported.
    EXPECT_EQ(error_text(call("search_meetings", {{"query", "  "}, {"from", "bad"}})), "query is required");
    EXPECT_EQ(error_text(call("search_meetings")), "query is required");
}

TEST_F(Tools, SearchKeepsEightMatchesAndRanksByMatchesThenStart) {
    sorvi::mote::referat::Referat nine;
    for (int i = 0; i < 9; ++i) nine.poeng.push_back(punkt("punkt " + std::to_string(i)));
    sorvi::mote::referat::Referat one;
    one.poeng = {punkt("ett punkt")};
    f.meeting("moote-rr-1", kNov13, "Ni", "u1", {}, std::nullopt, nine);
    f.meeting("moote-rr-2", kNov13 + 1, "En", "u1", {}, std::nullopt, one);
    f.meeting("moote-rr-3", kNov13 + 2, "Senere en", "u1", {}, std::nullopt, one);
    const Json r = call("search_meetings", {{"query", "punkt"}});
    // The oldest meeting comes first because it has the most matches; the two with one match each
    // follow, later start first. The ninth match is dropped, not the meeting.
    EXPECT_EQ(ids(r, "results"), (std::vector<std::string>{"moote-rr-1", "moote-rr-3", "moote-rr-2"}));
    EXPECT_EQ(r["structuredContent"]["results"][0]["matches"].size(), 8u);
    EXPECT_EQ(ids(call("search_meetings", {{"query", "punkt"}, {"limit", 1}}), "results").size(), 1u);
}

TEST_F(Tools, GetMeetingGivesNotesAndTheTranscriptOnlyWhenAskedForWithTrue) {
    sorvi::mote::referat::Referat r;
    r.sammendrag = "S";
    // Text is passed on with its spaces, the due date is trimmed, and an owner of spaces alone is
    // left out of the task.
    r.oppgaver = {punkt("  Ring  ", "   ")};
    r.oppgaver[0].frist = " fredag ";
    r.oppgaver[0].tid = "00:12";
    auto dir = f.meeting("moote-gg-1", kNov13, "T", "u1", {}, " m1", r);
    write_text(dir / "transkript.txt", "hei");
    // The text "true" is not the boolean true: the call succeeds but leaves the transcript out.
    const Json without = call("get_meeting", {{"id", "moote-gg-1"}, {"include_transcript", "true"}})["structuredContent"];
    EXPECT_FALSE(without.contains("transcript"));
    EXPECT_EQ(without["folder"], " m1");
    EXPECT_EQ(without["tasks"], Json::parse(R"([{"due":"fredag","text":"  Ring  ","time":"00:12"}])"));
    EXPECT_EQ(without["note"], std::string(kilde::NOTES_CAUTION));
    EXPECT_FALSE(without.contains("has_notes"));
    const Json with = call("get_meeting", {{"id", "moote-gg-1"}, {"include_transcript", true}})["structuredContent"];
    EXPECT_EQ(with["transcript"], "hei");
    EXPECT_FALSE(with.contains("transcript_truncated"));
}

TEST(MeetingReading, SmallConversions) {
    struct Duration {
        double s;
        std::uint32_t min;
    };
    // Rounds to the nearest minute: 89.9 / 60 = 1.498 gives 1 and 90 / 60 = 1.5 gives 2. Negative
    // lengths become 0, and 1e12 seconds stops at the largest 32-bit value instead of wrapping.
    for (const auto& c : std::vector<Duration>{{89.9, 1}, {90, 2}, {29.9, 0}, {-5, 0}, {1e12, 4294967295u}})
        EXPECT_EQ(kilde::duration_minutes(c.s), c.min) << c.s;
    EXPECT_EQ(kilde::split_participants("Kari Nordmann, Ola\r\nPer;  ;"),
              (std::vector<std::string>{"Kari Nordmann", "Ola", "Per"}));
    EXPECT_TRUE(kilde::split_participants("").empty());
    {
        ScopedZone z("Europe/Oslo");
        EXPECT_EQ(kilde::local_time_text(0), "1970-01-01T01:00:00+01:00");
        EXPECT_EQ(kilde::local_time_text(kNov13 + 999), "2025-11-13T16:03:00+01:00");
        EXPECT_EQ(kilde::local_time_text(1'751'371'200'000), "2025-07-01T14:00:00+02:00");
        // Seconds are rounded down, not towards zero, so one millisecond before the epoch belongs
        // to the previous second.
        EXPECT_EQ(kilde::local_time_text(-1), "1970-01-01T00:59:59+01:00");
        EXPECT_EQ(kilde::local_time_text(std::numeric_limits<std::int64_t>::max()), "");
    }
    ScopedZone utc("UTC");
    EXPECT_EQ(kilde::local_time_text(0), "1970-01-01T00:00:00+00:00");
    using sorvi::mote::Status;
    for (const auto& [s, t] : std::vector<std::pair<Status, std::string>>{
             {Status::venter("nett"), "processing"}, {Status::feilet("x"), "failed"}, {Status::tar_opp(), "recording"},
             {Status::i_ko(), "processing"}, {Status::ferdig(), "done"}})
        EXPECT_EQ(kilde::status_text(s), t);
}

TEST(MeetingReading, TheTranscriptIsCutAtThreeHundredThousandCharacters) {
    kilde::LoadedMeeting m;
    std::string exact;
    // The letter takes two bytes in UTF-8, so this is 300,000 characters but 600,000 bytes. A
    // limit counted in bytes would cut it in half.
    for (int i = 0; i < 300'000; ++i) exact += "\u00e5";
    auto whole = kilde::meeting_notes(m, exact);
    EXPECT_EQ(whole.transcript, exact);
    EXPECT_FALSE(whole.to_json().contains("transcript_truncated"));
    auto cut = kilde::meeting_notes(m, exact + "x");
    EXPECT_EQ(cut.transcript, exact);
    EXPECT_EQ(cut.to_json()["transcript_truncated"], true);
}

TEST(MeetingReading, TheFolderIdOfAMeeting) {
    test::TempDir tmp{"i38-mappe"};
    struct Case {
        std::string meta;
        std::optional<std::string> id;
    };
    // The id is kept as written, leading space included, but spaces alone count as no folder.
    // Wrong types and broken JSON also give no folder instead of an error.
    for (const auto& c : std::vector<Case>{{R"({"mappe":"m1"})", "m1"},
                                           {R"({"mappe":" m1"})", " m1"},
                                           {R"({"mappe":"   "})", std::nullopt},
                                           {R"({"mappe":null})", std::nullopt},
                                           {R"({"mappe":5})", std::nullopt},
                                           {R"("m1")", std::nullopt},
                                           {"{", std::nullopt}}) {
        write_text(tmp.path() / "meta.json", c.meta);
        EXPECT_EQ(kilde::folder_of(tmp.path()), c.id) << c.meta;
    }
}

}  // namespace
