// The minutes sync's rows and their fingerprints.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "sorvi/mcp/synk.h"
#include "sorvi/mcp/team.h"

namespace {

using namespace mcp_test;
namespace synk = sorvi::mcp::synk;
namespace team = sorvi::mcp::team;
using Json = nlohmann::json;

// Appears with the team: prefix as a meeting's folder and bare as the expected team_mappe_id.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The zone is pinned because the rows carry a local start time beside the UTC one, and the
// expected text must not depend on the machine.
struct SyncRows : ::testing::Test {
    ScopedZone zone{"Europe/Oslo"};
    DataFolder f;
    sorvi::mote::referat::Referat minutes;
    SyncRows() { minutes.sammendrag = "S"; }

    // Builds all the rows anew at each call, so a change to the cache or to a meeting shows at
    // once. No row for the id gives a null Json.
    Json row_of(const std::string& id, bool transcript = false) {
        for (const auto& r : synk::build_rows(f.data(), "u1", transcript))
            if (r.mote_id == id) return r.row;
        return Json();
    }
    void team_cache(bool stotter, std::optional<std::string> rolle) {
        team::TeamCache c;
        c.user_id = "u1";
        c.stotter = stotter;
        c.mapper = {{"team:" + kUuid, "Teamet", std::move(rolle), 1}};
        team::TeamCache::save(f.data(), c);
    }
};

// The other four meetings each miss one condition: minutes, the right owner, an owner at all, and
// being finished. A row for any of them would break the count of one.
TEST_F(SyncRows, OnlyTheOwnersFinishedMeetingsWithMinutesGiveRows) {
    f.meeting("moote-rad-0001", kNov13, "Ferdig", "u1", {}, std::nullopt, minutes);
    f.meeting("moote-rad-0002", kNov13, "Uten referat", "u1");
    f.meeting("moote-rad-0003", kNov13, "Annen eier", "u2", {}, std::nullopt, minutes);
    f.meeting("moote-rad-0004", kNov13, "Uten eier", std::nullopt, {}, std::nullopt, minutes);
    auto dir = f.meeting("moote-rad-0005", kNov13, "Tar opp", "u1", {}, std::nullopt, minutes);
    auto meta = *sorvi::mote::lagring::read_meta(dir);
    meta.status = sorvi::mote::Status::tar_opp();
    ASSERT_TRUE(sorvi::mote::lagring::write_meta(dir, meta));
    const auto rows = synk::build_rows(f.data(), "u1", false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mote_id, "moote-rad-0001");
    const Json& r = rows[0].row;
    // A search from position 0 that must answer 0 is a test of the prefix. It pins the order of
    // the members, which matters because the fingerprint must come out the same for the same
    // content.
    EXPECT_EQ(r.dump().rfind(R"({"deltakere":[],"mappe":null,"mappe_navn":null,"mote_id":"moote-rad-0001","notat":{)", 0), 0u)
        << r.dump();
    EXPECT_EQ(r["startet"], "2025-11-13T15:03:00+00:00");
    // Oslo is one hour ahead of UTC in November, so 15:03 becomes 16:03 with its offset written
    // out.
    EXPECT_EQ(r["start_lokal"], "2025-11-13T16:03:00+01:00");
    EXPECT_FALSE(r["notat"].contains("transcript"));
    // Without a team cache the member is left out entirely, which differs from sending it as null.
    EXPECT_FALSE(r.contains("team_mappe_id"));
    EXPECT_EQ(rows[0].fingerprint, synk::build_rows(f.data(), "u1", false)[0].fingerprint);
    EXPECT_EQ(rows[0].fingerprint.size(), 64u);
}

TEST_F(SyncRows, LimitsAreCharactersAndListsAreCut) {
    std::string title;
    // The letter takes two bytes in UTF-8, so 250 of them are 500 bytes. The limit of 200
    // characters leaves 400 bytes; a limit counted in bytes would keep half as many letters.
    for (int i = 0; i < 250; ++i) title += "\u00f8";
    std::string people;
    for (int i = 0; i < 300; ++i) people += "P" + std::to_string(i) + "\n";
    f.meeting("moote-rad-0001", kNov13 + 250, title, "u1", people, std::nullopt, minutes);
    const Json r = row_of("moote-rad-0001");
    EXPECT_EQ(r["tittel"].get<std::string>(), title.substr(0, 400));
    EXPECT_EQ(r["deltakere"].size(), 200u);
    EXPECT_EQ(r["startet"], "2025-11-13T15:03:00.250+00:00");
    // A time too far off to be written as a date gives an empty text instead of a wrong one.
    EXPECT_EQ(synk::utc_time_text(std::numeric_limits<std::int64_t>::max()), "");
}

TEST_F(SyncRows, FolderNamesAndTheTeamFolderId) {
    f.folders(R"([{"id":"m1","navn":"Lokal"}])");
    f.meeting("moote-rad-0001", kNov13, "Lokal", "u1", {}, "m1", minutes);
    f.meeting("moote-rad-0002", kNov13, "Team", "u1", {}, "team:" + kUuid, minutes);
    f.meeting("moote-rad-0003", kNov13, "Ukjent", "u1", {}, "borte", minutes);
    struct Case {
        bool stotter;
        std::optional<std::string> rolle;
        Json team_id;  // of the team meeting; discarded: the member is absent
    };
    // A role in a supported team gives the bare id, a supported team without a role gives null,
    // and without support the member is absent. The discarded value marks the last case, since
    // null is already a real answer.
    for (const auto& c : std::vector<Case>{{true, "skriv", kUuid}, {true, std::nullopt, nullptr},
                                           {false, "skriv", Json(Json::value_t::discarded)}}) {
        team_cache(c.stotter, c.rolle);
        const Json t = row_of("moote-rad-0002");
        EXPECT_EQ(t["mappe_navn"], "Teamet");
        if (c.team_id.is_discarded()) EXPECT_FALSE(t.contains("team_mappe_id"));
        else EXPECT_EQ(t["team_mappe_id"], c.team_id);
        const Json l = row_of("moote-rad-0001");
        EXPECT_EQ(l["mappe_navn"], "Lokal");
        // With support on, a local folder still gets the member, as null: the row then says that
        // it lies in no team folder.
        if (c.stotter) { EXPECT_TRUE(l["team_mappe_id"].is_null()); }
        // A folder id found in neither the local folders nor the cache keeps its row and just
        // lacks a name.
        EXPECT_TRUE(row_of("moote-rad-0003")["mappe_navn"].is_null());
    }
}

TEST_F(SyncRows, TheTranscriptOnlyWithTheSwitchAndWhenItReads) {
    auto dir = f.meeting("moote-rad-0001", kNov13, "T", "u1", {}, std::nullopt, minutes);
    f.meeting("moote-rad-0002", kNov13, "U", "u1", {}, std::nullopt, minutes);
    write_text(dir / "transkript.txt", "hei");
    EXPECT_EQ(row_of("moote-rad-0001", true)["transkript"], "hei");
    EXPECT_TRUE(row_of("moote-rad-0001", false)["transkript"].is_null());
    // A transcript that is missing gives the same row as the switch being off. Turning the switch
    // on therefore changes the fingerprint of those meetings alone that have a transcript to send.
    EXPECT_EQ(synk::fingerprint(row_of("moote-rad-0002", true)), synk::fingerprint(row_of("moote-rad-0002", false)));
    EXPECT_NE(synk::fingerprint(row_of("moote-rad-0001", true)), synk::fingerprint(row_of("moote-rad-0001", false)));
}

}  // namespace
