// The team folders refresh against the back-end fake.
#include <gtest/gtest.h>

#include "fakes/backend_fake.h"
#include "mcp/mcp_fixture.h"
#include "mote/mote_fixture.h"
#include "sorvi/mcp/team.h"

namespace {

using namespace mcp_test;
namespace team = sorvi::mcp::team;
using Json = nlohmann::json;

const std::string kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kFolders = "/rest/v1/rpc/vokra_team_mapper";
const std::string kSummaries = "/rest/v1/rpc/vokra_team_referater";

// Turns the result into something that can be compared in one line. A success gives nullopt, which
// equals no failure, so an unexpected success fails the check without error() being read from a
// result that has none.
std::optional<team::Failure> failure_of(const std::expected<team::TeamListe, team::Failure>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// The app's functions look at the fixture's members when they are called, not when they are set. A
// test can therefore sign the user out between two refreshes by emptying owner.
struct TeamRefresh : ::testing::Test {
    DataFolder f;
    backend_fake::Backend backend;
    std::shared_ptr<mote_test::KeptEvents> events = std::make_shared<mote_test::KeptEvents>();
    std::optional<std::string> owner = "u1";
    int nudges = 0;
    team::TeamApp app;

    void SetUp() override {
        backend.start();
        app.data_dir = [this]() -> std::expected<fs::path, std::string> { return f.data(); };
        app.owner = [this] { return owner; };
        // The token follows the owner: signed out means that neither exists.
        app.access_token = [this]() -> std::optional<std::string> { return owner ? std::optional<std::string>("tok") : std::nullopt; };
        // Taken after start() above, so that the address is that of the running fake.
        app.backend = {backend.base(), "sb_publishable_test"};
        app.emitter = events;
        app.now_ms = [] { return std::int64_t(1000); };
        app.nudge = [this] { ++nudges; };
    }
    void folders(const std::string& body, int status = 200) { backend.script("POST", kFolders, {status, body}); }
    void summaries(const std::string& body, int status = 200) { backend.script("POST", kSummaries, {status, body}); }
    // The role is pasted in as raw JSON, so the caller brings the quotes and can also pass null.
    // The blanks around the name are there to be trimmed.
    static std::string folder_row(const std::string& uuid, const std::string& rolle) {
        return R"({"id":")" + uuid + R"(","navn":" Salg ","rolle":)" + rolle + R"(,"antall":3})";
    }
    // Reads the meeting's file anew at each call, so it shows what a refresh wrote to disk. The
    // meeting must exist, as nothing is checked before the dereference.
    std::optional<std::string> mappe_of(const std::string& id) {
        return sorvi::mote::lagring::read_meta(*sorvi::mote::meeting_dir(f.data(), id))->mappe;
    }
};

TEST_F(TeamRefresh, AWellFormedAnswerFillsTheCacheAnnouncesItOnceAndSendsTheKeys) {
    // The blanks around ok are trimmed before it is compared.
    const std::string folders_body = R"({"res":" ok ","admin":true,"mapper":[)" + folder_row(kUuidA, R"("skriv")") + "]}";
    const std::string summaries_body =
        R"({"res":"ok","referater":[{"mappe_id":")" + kUuidA +
        R"(","forfatter_id":"u2","mote_id":"moote-0000-x","startet":"2025-11-13 16:03:00+01:00",)"
        R"("forfatter":"Kari","deltakere":[" Ola ","",5],"varighet_min":250000,"sammendrag":"S",)"
        R"("notat":{"title":" T ","tasks":[{"text":" Ring "},{"text":"  "}]}}]})";
    folders(folders_body);
    summaries(summaries_body);
    auto r = team::refresh(app);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->mapper.size(), 1u);
    EXPECT_EQ(r->mapper[0], (team::TeamMappe{"team:" + kUuidA, "Salg", "skriv", 3}));
    ASSERT_EQ(r->referater.size(), 1u);
    const auto& s = r->referater[0];
    // The id is put together from the author and the meeting, so the same meeting id from two
    // authors gives two entries.
    EXPECT_EQ(s.id, "team:u2:moote-0000-x");
    // The row's time has a space for the T and an offset of one hour; 16:03 at +01:00 is the same
    // moment as 15:03 UTC.
    EXPECT_EQ(s.startet, kNov13);
    // The row has no title of its own, so it is taken from the note and trimmed.
    EXPECT_EQ(s.tittel, "T");
    EXPECT_EQ(s.sammendrag, "S");
    // The 250000 minutes sent are cut to the upper bound; the row is not dropped for it.
    EXPECT_EQ(s.varighet_min, 100'000u);
    // A blank name and a number in the list fall away one by one, and the rest of the list stays.
    EXPECT_EQ(s.deltakere, std::vector<std::string>{"Ola"});
    // A task of blanks is dropped, and one that lacks a person and a deadline gets empty texts for
    // them.
    EXPECT_EQ(s.oppgaver, (std::vector<team::TeamPunkt>{{"Ring", "", ""}}));
    EXPECT_TRUE(r->admin);
    EXPECT_EQ(events->named("sorvi-team").size(), 1u);
    EXPECT_EQ(nudges, 1);
    const auto req = backend.requests(kSummaries).at(0);
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header("apikey"), "sb_publishable_test");
    EXPECT_EQ(req.json(), Json::parse(R"({"p_grense":300})"));
    EXPECT_EQ(team::TeamCache::load(f.data(), "u1").hentet, 1000);

    // The same answer again: saved (new time), not announced.
    folders(folders_body);
    summaries(summaries_body);
    // A later clock tells a new save from a skipped one, since all else in the answer is the same.
    app.now_ms = [] { return std::int64_t(2000); };
    ASSERT_TRUE(team::refresh(app));
    EXPECT_EQ(events->named("sorvi-team").size(), 1u);
    // The nudge goes with a change and not with each refresh, or every refresh would set off
    // needless work.
    EXPECT_EQ(nudges, 1);
    EXPECT_EQ(team::TeamCache::load(f.data(), "u1").hentet, 2000);
}

// A meeting may be taken out of its team folder on the strength of a good answer alone. Failures
// and missing support leave the filing as it is, since neither says that the folder is gone.
TEST_F(TeamRefresh, MeetingsLeaveOnlyFoldersAWellFormedAnswerNoLongerListsWithARole) {
    f.meeting("moote-team-1", kNov13, "A", "u1", {}, "team:" + kUuidA);
    f.meeting("moote-team-2", kNov13, "B", "u1", {}, "team:" + kUuidB);
    f.meeting("moote-team-3", kNov13, "C", "u1", {}, "lokal-mappe");
    // Not "ok", then not an object: a server failure that keeps everything.
    for (const char* bad : {R"({"res":"feil"})", "[1]"}) {
        folders(bad);
        EXPECT_EQ(failure_of(team::refresh(app)), team::Failure::server) << bad;
    }
    EXPECT_EQ(mappe_of("moote-team-1"), "team:" + kUuidA);
    EXPECT_EQ(mappe_of("moote-team-2"), "team:" + kUuidB);
    // No folders procedure: nothing is unfiled either.
    folders(R"({"code":"PGRST202"})", 404);
    ASSERT_TRUE(team::refresh(app));
    // The refresh succeeds here: a 404 with the code for an unknown procedure means that the
    // server has no team folders, and is saved as such rather than reported as a failure.
    EXPECT_FALSE(team::TeamCache::load(f.data(), "u1").stotter);
    EXPECT_EQ(mappe_of("moote-team-2"), "team:" + kUuidB);
    // A folder with a role stays, one listed without a role is left.
    folders(R"({"res":"ok","mapper":[)" + folder_row(kUuidA, R"("les")") + "," + folder_row(kUuidB, R"("Skriv")") + "]}");
    summaries(R"({"res":"ok","referater":[]})");
    ASSERT_TRUE(team::refresh(app));
    EXPECT_EQ(mappe_of("moote-team-1"), "team:" + kUuidA);
    // The role "Skriv" with a capital is not one that is known, so the folder counts as listed
    // without a role and its meeting is unfiled.
    EXPECT_EQ(mappe_of("moote-team-2"), std::nullopt);
    // A folder id without the team: prefix is a local one, which the server's list says nothing
    // about.
    EXPECT_EQ(mappe_of("moote-team-3"), "lokal-mappe");
    // Of all the refreshes in this test just the last one moved a meeting, so one event in total
    // is right.
    EXPECT_EQ(events->named("sorvi-mote").size(), 1u);
}

TEST_F(TeamRefresh, FailuresKeepTheCacheAndSigningOutRemovesIt) {
    folders(R"({"res":"ok","mapper":[)" + folder_row(kUuidA, R"("skriv")") + "]}");
    summaries(R"({"res":"ok","referater":[]})");
    ASSERT_TRUE(team::refresh(app));
    const auto kept = team::TeamCache::load(f.data(), "u1");
    // The folders' answer is good and the summaries' is not. Saving half of it would pair new
    // folders with old or missing summaries.
    summaries("", 500);
    folders(R"({"res":"ok","mapper":[)" + folder_row(kUuidA, R"("skriv")") + "]}");
    EXPECT_FALSE(team::refresh(app));  // the folders' answer alone is not saved
    EXPECT_EQ(team::TeamCache::load(f.data(), "u1"), kept);
    folders("", 401);
    // A refused token counts as a server failure and keeps the cache.
    EXPECT_EQ(failure_of(team::refresh(app)), team::Failure::server);
    EXPECT_EQ(team::TeamCache::load(f.data(), "u1"), kept);
    // An owner who is gone is what counts as signed out. The cache is then removed, and the list
    // comes back empty for whoever uses the machine next.
    owner.reset();
    EXPECT_EQ(failure_of(team::refresh(app)), team::Failure::signed_out);
    EXPECT_FALSE(fs::exists(team::cache_path(f.data())));
    EXPECT_EQ(team::cached_team_list(app), team::TeamListe{});
}

// An answer nested past the reader's bound, even in a member nobody reads,
// is the server's fault and keeps the cache.
TEST_F(TeamRefresh, AnAnswerNestedTooDeepIsRefused) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The folders in this answer are good, so a reader that skipped the unread member x would have
    // accepted it. The summaries further down get the same treatment, with a good folders' answer
    // before them.
    folders(R"({"res":"ok","mapper":[)" + folder_row(kUuidA, R"("skriv")") + R"(],"x":)" + deep + "}");
    EXPECT_EQ(failure_of(team::refresh(app)), team::Failure::server);
    EXPECT_FALSE(fs::exists(team::cache_path(f.data())));
    folders(R"({"res":"ok","mapper":[)" + folder_row(kUuidA, R"("skriv")") + "]}");
    summaries(R"({"res":"ok","referater":[],"x":)" + deep + "}");
    EXPECT_EQ(failure_of(team::refresh(app)), team::Failure::server);
    // No refresh in this test has succeeded, so the file must not exist at all.
    EXPECT_FALSE(fs::exists(team::cache_path(f.data())));
}

// A bad row is dropped alone and its neighbours stay. Bad values inside a good row are put right
// instead: an unknown role becomes none and a bad count becomes 0.
TEST(TeamRows, FolderAndSummaryRowsAreCheckedOneByOne) {
    const std::string a = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    auto folders = team::folder_rows(Json::parse(R"([
        {"id":")" + a + R"(","navn":"Upper","rolle":"skriv","antall":5000000000},
        {"id":"0f8fad5b-d9cb-469f-a165-70867728950","navn":"Short"},
        {"id":"0f8fad5b-d9cb-469f-a165-70867728950g","navn":"G"},
        {"id":")" + a + R"(","navn":"  "},
        {"id":")" + a + R"(","navn":"Role"," rolle":"les","rolle":" les","antall":-1},
        {"id":")" + a + R"(","navn":"Admin","rolle":"admin","antall":2.5}, 7])"));
    // Of seven entries three stay. The others have an id one digit short, a g that is no hex
    // digit, a name of blanks, and a plain number in place of an object.
    ASSERT_EQ(folders.size(), 3u);
    // The id keeps its capitals as sent. The count of 5000000000 does not fit 32 bits and is held
    // at the largest value instead of wrapping.
    EXPECT_EQ(folders[0], (team::TeamMappe{"team:" + a, "Upper", "skriv", 4294967295u}));
    // The key with a leading blank is another member and is not read, and the role " les" is
    // compared without trimming, so neither gives a role. The count of -1 becomes 0.
    EXPECT_EQ(folders[1], (team::TeamMappe{"team:" + a, "Role", std::nullopt, 0}));
    EXPECT_EQ(folders[2].rolle, std::nullopt);
    EXPECT_EQ(folders[2].antall, 0u);

    // Starts from a row that is kept and lays one change over it, so a dropped row can be put down
    // to that change.
    auto row = [&](const std::string& extra) {
        Json r = Json::parse(R"({"mappe_id":")" + a + R"(","forfatter_id":"u2","mote_id":"moote-0000-x",
                               "startet":"2025-11-13T15:03:00Z"})");
        r.update(Json::parse(extra));
        return r;
    };
    struct Case {
        std::string extra;
        bool kept;
    };
    // The id's length and characters are checked, and an author of blanks is refused. The time
    // needs its seconds and its zone; a small t, a fraction and a negative offset are all
    // accepted.
    for (const auto& c : std::vector<Case>{{"{}", true},
                                           {R"({"egen":true})", false},
                                           {R"({"mote_id":"moote-000"})", false},
                                           {R"({"mote_id":"moote_0000-x"})", false},
                                           {R"({"forfatter_id":"  "})", false},
                                           {R"({"startet":"2025-11-13T15:03Z"})", false},
                                           {R"({"startet":"2025-11-13T15:03:00"})", false},
                                           {R"({"startet":"2025-11-13t15:03:00.5-02:30"})", true}})
        EXPECT_EQ(team::summary_rows(Json::array({row(c.extra)})).size(), c.kept ? 1u : 0u) << c.extra;
    // The fraction is read as a part of a second, so .25 is 250 ms and not 25.
    EXPECT_EQ(team::rfc3339_ms("2025-11-13T15:03:00.25Z"), kNov13 + 250);
    // With neither a title nor a note the row still counts, and its title is empty.
    EXPECT_EQ(team::summary_rows(Json::array({row("{}")}))[0].tittel, "");
}

}  // namespace
