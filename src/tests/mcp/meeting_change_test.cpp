// The meeting page's changes to a meeting.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "mote/mote_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/endring.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mote/privat.h"

namespace {

using namespace mcp_test;
namespace mcp = sorvi::mcp;

// The prefix marks a team folder, and the whole string is both the value of mappe and the id in
// the team cache.
const std::string kTeam = "team:0f8fad5b-d9cb-469f-a165-70867728950e";

// The callbacks read these members at call time, so a test can change owner between calls. trays,
// nudges and events record the side effects of update_meeting.
struct MeetingChange : ::testing::Test {
    DataFolder f;
    std::shared_ptr<mote_test::KeptEvents> events = std::make_shared<mote_test::KeptEvents>();
    std::optional<std::string> owner = "u1";
    int trays = 0, nudges = 0;
    mcp::EndringApp app;
    fs::path dir;

    void SetUp() override {
        app.data_dir = [this]() -> std::expected<fs::path, std::string> { return f.data(); };
        app.owner = [this] { return owner; };
        app.emitter = events;
        app.sync_tray = [this] { ++trays; };
        app.nudge = [this] { ++nudges; };
        // The meeting starts in folder m1, and the folder list holds m1 and m2. A move to an
        // ordinary folder outside that list is refused.
        dir = f.meeting("moote-endre-01", kNov13, "Gammel", "u1", "Kari", "m1");
        f.folders(R"([{"id":"m1","navn":"En"},{"id":"m2","navn":"To"}])");
    }
    std::string code(const mcp::MoteEndring& e, std::string_view id = "moote-endre-01") {
        auto r = mcp::update_meeting(app, id, e);
        return r ? std::string("ok") : r.error();
    }
    // Replaces the cache with a single team folder for u1, so the role given is the only one
    // update_meeting can find.
    void team_role(std::optional<std::string> rolle) {
        mcp::team::TeamCache c;
        c.user_id = "u1";
        c.mapper = {{kTeam, "Team", std::move(rolle), 0}};
        mcp::team::TeamCache::save(f.data(), c);
    }
};

TEST_F(MeetingChange, TitleParticipantsNotesAndFolder) {
    std::string long_title(150, 't');
    // The title is trimmed before it is cut: two spaces and 150 letters become 120 letters.
    // Participants are cut from 5000 to 4000 and notes from 250,000 to 200,000, and an empty
    // folder takes the meeting out of its folder.
    ASSERT_EQ(code({"  " + long_title, std::string(5000, 'd'), std::string(250'000, 'n'), ""}), "ok");
    auto meta = *sorvi::mote::lagring::read_meta(dir);
    EXPECT_EQ(meta.tittel, std::string(120, 't'));
    EXPECT_EQ(meta.deltakere.size(), 4000u);
    EXPECT_EQ(meta.mappe, std::nullopt);
    EXPECT_EQ(sorvi::mote::lagring::read_user_notes(dir).size(), 200'000u);
    EXPECT_EQ(trays, 1);
    EXPECT_EQ(nudges, 1);
    // A blank title keeps the old one, since a meeting must have a title, while empty participants
    // and notes do clear theirs.
    ASSERT_EQ(code({"   ", "", "", "m2"}), "ok");
    meta = *sorvi::mote::lagring::read_meta(dir);
    EXPECT_EQ(meta.tittel, std::string(120, 't'));
    EXPECT_EQ(meta.deltakere, "");
    EXPECT_EQ(meta.mappe, "m2");
    EXPECT_EQ(sorvi::mote::lagring::read_user_notes(dir), "");
    // A change with no fields still sends its event, the third, but does not nudge, so nudges
    // stays at two.
    ASSERT_EQ(code({}), "ok");
    EXPECT_EQ(events->named("sorvi-mote").size(), 3u);
    EXPECT_EQ(nudges, 2);
}

TEST_F(MeetingChange, RefusalsChangeNothing) {
    struct Case {
        std::string id;
        mcp::MoteEndring change;
        std::optional<std::string> owner;
        std::optional<std::string> rolle;
        bool synk;
        std::string want;
    };
    // The first three ids reach no meeting. The fourth pairs valid notes with an unknown folder,
    // and must be refused whole. The rest try a team folder without an owner, with a read role,
    // with an id not in the cache, and last with the write role but sync off.
    const std::vector<Case> cases = {
        {"moote-endre-0", {}, "u1", "skriv", true, "ugyldig"},
        {"moote/endre-01", {}, "u1", "skriv", true, "ugyldig"},
        {"moote-endre-99", {}, "u1", "skriv", true, "ugyldig"},
        {"moote-endre-01", {std::nullopt, std::nullopt, "notes", "borte"}, "u1", "skriv", true, "ugyldig"},
        {"moote-endre-01", {.mappe = kTeam}, std::nullopt, "skriv", true, "ingen_tilgang"},
        {"moote-endre-01", {.mappe = kTeam}, "u1", "les", true, "ingen_tilgang"},
        {"moote-endre-01", {.mappe = "team:"}, "u1", "skriv", true, "ingen_tilgang"},
        {"moote-endre-01", {.mappe = kTeam}, "u1", "skriv", false, "krever_synk"},
    };
    // Each round sets owner, role and sync switch afresh, so no case leans on the one before.
    for (const auto& c : cases) {
        owner = c.owner;
        team_role(c.rolle);
        mcp::McpTilstand t;
        t.synk = c.synk;
        ASSERT_TRUE(t.save(f.data()));
        EXPECT_EQ(code(c.change, c.id), c.want) << c.id << " " << c.change.mappe.value_or("-");
    }
    // These checks cover all the refusals together: folder unchanged, no notes file and no event.
    EXPECT_EQ(sorvi::mote::lagring::read_meta(dir)->mappe, "m1");
    EXPECT_FALSE(fs::exists(dir / "notater.txt"));
    EXPECT_TRUE(events->named("sorvi-mote").empty());
    // The write role from the last case is still in the cache, so sync is the only difference from
    // that refusal, and the same move now succeeds.
    owner = "u1";
    mcp::McpTilstand on;
    on.synk = true;
    ASSERT_TRUE(on.save(f.data()));
    ASSERT_EQ(code({.mappe = kTeam}), "ok");
    EXPECT_EQ(sorvi::mote::lagring::read_meta(dir)->mappe, kTeam);
    // The callback's own error "x" is not passed on; the answer is "ingen_mappe".
    app.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("x")); };
    EXPECT_EQ(code({}), "ingen_mappe");
}

TEST_F(MeetingChange, AFailedWriteAnswersWhy) {
    // The record, and the notes beside it: each failure answers the code the
    // page words, the meeting unchanged.
    const auto before = *sorvi::mote::lagring::read_meta(dir);
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    // The layer is shared by the whole process, so it must be put back before the test ends. The
    // loop uses EXPECT rather than ASSERT so that a mismatch still reaches that line.
    sorvi::mote::privat::set_file_layer(faulty);
    // The code follows the error and not the step: ENOSPC gives "disken_full" both when renaming
    // and when writing. An error without wording of its own, such as EIO, gives "lagre_feil".
    struct Case {
        mcp::MoteEndring change;
        platform::FaultyFileLayer::Step step;
        int err;
        const char* want;
    } cases[] = {
        {{.tittel = "Ny"}, platform::FaultyFileLayer::Step::rename, ENOSPC, "disken_full"},
        {{.tittel = "Ny"}, platform::FaultyFileLayer::Step::open, EROFS, "lagre_nektet"},
        {{.mappe = "m2"}, platform::FaultyFileLayer::Step::open, ELOOP, "lagre_lenker"},
        {{.notater = "notes"}, platform::FaultyFileLayer::Step::write, ENOSPC, "disken_full"},
        {{.tittel = "Ny"}, platform::FaultyFileLayer::Step::fsync, EIO, "lagre_feil"},
    };
    for (const auto& c : cases) {
        faulty->fail(c.step, 1, c.err);
        EXPECT_EQ(code(c.change), c.want) << c.want;
    }
    sorvi::mote::privat::set_file_layer(nullptr);
    const auto after = *sorvi::mote::lagring::read_meta(dir);
    EXPECT_EQ(after.tittel, before.tittel);
    EXPECT_EQ(after.mappe, before.mappe);
    EXPECT_FALSE(fs::exists(dir / "notater.txt"));
    EXPECT_TRUE(events->named("sorvi-mote").empty());
}

TEST_F(MeetingChange, TheRunningMeetingsRecordFollows) {
    {
        // The inner block lets go of the lock before update_meeting runs, since that call has to
        // change the slot itself.
        std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
        sorvi::mote::RECORDING_SLOT.emplace();
        sorvi::mote::RECORDING_SLOT->id = "moote-endre-01";
        sorvi::mote::RECORDING_SLOT->meta = *sorvi::mote::lagring::read_meta(dir);
    }
    ASSERT_EQ(code({.tittel = "Ny"}), "ok");
    std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
    EXPECT_EQ(sorvi::mote::RECORDING_SLOT->meta.tittel, "Ny");
    // The slot outlives the test, and a record left in it would look like a running meeting to
    // later tests.
    sorvi::mote::RECORDING_SLOT.reset();
}

}  // namespace
