// The meeting folders: names, the file, the change event and the commands.
#include <gtest/gtest.h>

#include <fstream>

#include "mote_fixture.h"
#include "platform/base/damaged_file.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/privat.h"

namespace {

namespace fs = std::filesystem;
namespace mp = sorvi::mote::mapper;
using mote_test::MeetingFolder;

// A missing file reads as an empty string here, so compare with a text known not to be empty when
// the file's existence matters.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Folders : MeetingFolder {
    int tray_syncs = 0;
    // The hook counts through `this`, so the count starts at 0 for each test and the hook must not
    // outlive the fixture.
    mp::FolderHooks hooks{[this] { ++tray_syncs; }};
    fs::path file() const { return root() / "mapper.json"; }
    std::size_t folder_events() { return events->named("sorvi-mapper").size(); }
    // The file layer and the recording slot are process-wide. Putting them back here also covers a
    // test that leaves early on a failed ASSERT.
    void TearDown() override {
        sorvi::mote::privat::set_file_layer(nullptr);
        std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
        sorvi::mote::RECORDING_SLOT.reset();
    }
};

TEST(FolderNames, CleaningJoinsWhitespaceAndKeepsFortyCharacters) {
    // Any run of whitespace becomes one space and the ends are dropped. The "æ" case has 45
    // characters in 80 bytes and keeps 40 characters, which is 70 bytes; a cut at 40 bytes would
    // keep just 15 of the "æ". A name with nothing left gives no value, not an empty string.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  Styre   møter ", "Styre møter"},
        {"a\tb\nc", "a b c"},
        {std::string(50, 'x'), std::string(40, 'x')},
        // Forty characters, not bytes.
        {std::string(10, 'a') + [] { std::string s; for (int i = 0; i < 35; ++i) s += "æ"; return s; }(),
         std::string(10, 'a') + [] { std::string s; for (int i = 0; i < 30; ++i) s += "æ"; return s; }()},
        {" \t\n ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mp::clean_name(c.in), c.out) << c.in;
    EXPECT_TRUE(mp::same_name("Styre", "styre"));
    // The comparison folds case outside ASCII too, so a byte-wise tolower would not do.
    EXPECT_TRUE(mp::same_name("ÆRE", "ære"));
    EXPECT_FALSE(mp::same_name("Styre", "Styret"));
}

TEST(FolderNames, ATakenRandomIdIsDrawnAgain) {
    int asked = 0;
    // The callback answers whether an id is taken. It says yes to the first two draws and no to
    // the third, so exactly three questions are asked.
    auto id = mp::new_folder_id([&](std::string_view) { return ++asked < 3; });
    ASSERT_TRUE(id);
    EXPECT_EQ(asked, 3);
    // "m_" and eight lower-case hex digits make ten characters. The search below starts at index
    // 2, as the "m" of the prefix is no hex digit.
    ASSERT_EQ(id->size(), 10u);
    EXPECT_EQ(id->substr(0, 2), "m_");
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST_F(Folders, ANewFolderIsStoredPrettyAndAnnouncedSorted) {
    auto b = mp::sorvi_mappe_ny(app, hooks, "  Styre   møter ");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->navn, "Styre møter");
    auto a = mp::sorvi_mappe_ny(app, hooks, "anlegg");
    ASSERT_TRUE(a);
    EXPECT_NE(a->id, b->id);
    const std::string text = read(file());
    // The file keeps the order of creation, while the event and the list command are sorted. The
    // creation times come from the returned folders, since they depend on the clock.
    EXPECT_EQ(text, "[\n  {\n    \"id\": \"" + b->id + "\",\n    \"navn\": \"Styre møter\",\n    \"opprettet\": " +
                        std::to_string(b->opprettet) + "\n  },\n  {\n    \"id\": \"" + a->id +
                        "\",\n    \"navn\": \"anlegg\",\n    \"opprettet\": " + std::to_string(a->opprettet) +
                        "\n  }\n]");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root()).permissions() & fs::perms::all, fs::perms::owner_all);
    auto sent = events->named("sorvi-mapper");
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].payload.size(), 2u);
    // Sorted by raw bytes, the capital "S" (0x53) would put "Styre møter" before "anlegg" (0x61).
    EXPECT_EQ(sent[1].payload[0]["navn"], "anlegg");  // by lower-cased name
    EXPECT_EQ(tray_syncs, 2);
    EXPECT_EQ(mp::sorvi_mapper_list(app), mp::folders_to_json({*a, *b}));
    EXPECT_EQ(mp::find_folder(tmp.path(), b->id), "Styre møter");
}

TEST_F(Folders, TheSameNameInOtherCaseAnswersTheExistingFolderWritesNothingAndStillAnnounces) {
    auto first = mp::sorvi_mappe_ny(app, hooks, "Styre");
    ASSERT_TRUE(first);
    const std::string before = read(file());
    auto again = mp::sorvi_mappe_ny(app, hooks, "STYRE");
    ASSERT_TRUE(again);
    // The whole folder is compared, so the answer has the first spelling "Styre" and the first
    // creation time, not the "STYRE" just asked for.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(folder_events(), 2u);
}

TEST_F(Folders, RefusalsOfTheNameCommandsChangeNothing) {
    auto styre = mp::sorvi_mappe_ny(app, hooks, "Styre");
    auto drift = mp::sorvi_mappe_ny(app, hooks, "Drift");
    ASSERT_TRUE(styre && drift);
    // The file text and the event count are taken before the refusals and compared once after all
    // of them, so a single stray write or event fails the test.
    const std::string before = read(file());
    const std::size_t sent = folder_events();
    // The first name clashes with another folder despite the small "s", the second id belongs to
    // no folder, and the third name is empty once cleaned.
    struct Case {
        std::string id, navn, code;
    } cases[] = {
        {drift->id, "styre", "finnes"},
        {"m_00000000", "Nytt", "ugyldig"},
        {drift->id, "  \n ", "tomt_navn"},
    };
    for (const auto& c : cases) {
        auto r = mp::sorvi_mappe_navn(app, hooks, c.id, c.navn);
        ASSERT_FALSE(r) << c.navn;
        EXPECT_EQ(r.error(), c.code);
    }
    EXPECT_EQ(mp::sorvi_mappe_ny(app, hooks, " ").error(), "tomt_navn");
    EXPECT_EQ(mp::sorvi_mappe_slett(app, hooks, "m_00000000").error(), "ugyldig");
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(folder_events(), sent);

    // Its own name in other case is no clash.
    auto renamed = mp::sorvi_mappe_navn(app, hooks, styre->id, "STYRE");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->navn, "STYRE");
    EXPECT_EQ(renamed->id, styre->id);
    // A rename keeps the id and the creation time. Meetings refer to their folder by id, so a new
    // id would cut them loose.
    EXPECT_EQ(renamed->opprettet, styre->opprettet);
}

// A folder file that does not read whole is kept aside as it was before a
// change is written, and the change builds on the folders it still holds.
TEST_F(Folders, AnUnreadableFolderFileIsKeptAsideAndItsFoldersKept) {
    // Damage reports are collected for the whole process. They are cleared here so that the count
    // below is this file's alone, and again at the end for the tests that follow.
    platform::damaged::reset_for_tests();
    // The text breaks off inside the second entry. Just the first folder is whole, which is why
    // the report says one was kept.
    std::ofstream(file()) << R"([{"id": "m_00000001", "navn": "Råd", "opprettet": 1}, {"id": "m_1")";
    const std::string before = read(file());
    auto made = mp::sorvi_mappe_ny(app, hooks, "Styre");
    ASSERT_TRUE(made) << made.error();
    const auto told = platform::damaged::reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].store, "mapper");
    EXPECT_EQ(told[0].kept, 1u);
    // The copy must hold the broken text byte for byte, not the repaired list, so that nothing in
    // it is lost when the new list is written.
    EXPECT_EQ(read(told[0].kept_as), before);
    const auto listed = mp::list_folders(tmp.path());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].navn, "Råd");
    EXPECT_EQ(listed[1].navn, "Styre");
    // The half-written "m_1" was not taken over as a folder, so its id is unknown.
    EXPECT_EQ(mp::sorvi_mappe_slett(app, hooks, "m_1").error(), "ugyldig");
    platform::damaged::reset_for_tests();
}

TEST_F(Folders, WriteFailuresAnswerWhyAndSendNothing) {
    auto styre = mp::sorvi_mappe_ny(app, hooks, "Styre");
    ASSERT_TRUE(styre);
    const std::string before = read(file());
    const std::size_t sent = folder_events();
    // Each command answers why the list was not written, as the code the
    // page words; the path is the log's.
    platform::testing::LogCapture logs;
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    sorvi::mote::privat::set_file_layer(faulty);
    // Each command meets a failure at a different step of the write. A full disk and a used-up
    // quota (EDQUOT) share one code, refused access has its own, and EIO falls under the general
    // one.
    faulty->fail(platform::FaultyFileLayer::Step::rename, 1, ENOSPC);
    EXPECT_EQ(mp::sorvi_mappe_ny(app, hooks, "Drift").error(), "disken_full");
    faulty->fail(platform::FaultyFileLayer::Step::write, 1, EDQUOT);
    EXPECT_EQ(mp::sorvi_mappe_navn(app, hooks, styre->id, "Styret").error(), "disken_full");
    faulty->fail(platform::FaultyFileLayer::Step::open, 1, EACCES);
    EXPECT_EQ(mp::sorvi_mappe_slett(app, hooks, styre->id).error(), "lagre_nektet");
    faulty->fail(platform::FaultyFileLayer::Step::fsync, 1, EIO);
    EXPECT_EQ(mp::sorvi_mappe_ny(app, hooks, "Drift").error(), "lagre_feil");
    // The links below are tried on the real file system, so the faulty layer must be gone first.
    sorvi::mote::privat::set_file_layer(nullptr);
    EXPECT_TRUE(logs.has("Folders: not saved (")) << "the log says why";
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(folder_events(), sent);

    // Every name the list may be kept under a link to a file elsewhere:
    // nothing is written through them.
    test::TempDir elsewhere{"i35-mapper-links"};
    fs::remove(file());
    std::vector<fs::path> names{file()};
    // The list's own name comes first, then each spare name from 1 up to kKeptNames. A single one
    // left free would give the write somewhere to go.
    for (int k = 1; k <= platform::kKeptNames; ++k) names.push_back(platform::kept_name(file(), k));
    // The targets do not exist. A write that followed a link would create its target, so an empty
    // folder afterwards proves that none was followed.
    for (std::size_t i = 0; i < names.size(); ++i) fs::create_symlink(elsewhere.path() / ("f" + std::to_string(i)), names[i]);
    EXPECT_EQ(mp::sorvi_mappe_ny(app, hooks, "Drift").error(), "lagre_lenker");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    for (const auto& n : names) fs::remove(n);

    // A file where the meetings folder belongs.
    test::TempDir other{"i35-mapper"};
    // A plain file has the name of the meetings folder, so the folder can be neither created nor
    // used.
    std::ofstream(other.path() / "moter") << "x";
    sorvi::mote::MoteApp blocked = app;
    blocked.data_dir = [p = other.path()]() -> std::expected<fs::path, std::string> { return p; };
    EXPECT_EQ(mp::sorvi_mappe_ny(blocked, hooks, "Drift").error(), "lagre_feil");
}

TEST_F(Folders, RemovingAFolderTakesItOutOfEveryMeetingAndTheRecordingOne) {
    auto styre = mp::sorvi_mappe_ny(app, hooks, "Styre");
    auto drift = mp::sorvi_mappe_ny(app, hooks, "Drift");
    ASSERT_TRUE(styre && drift);
    auto in_styre = mote_test::meeting("aaaaaaaaaa");
    in_styre.mappe = styre->id;
    auto in_drift = mote_test::meeting("bbbbbbbbbb");
    in_drift.mappe = drift->id;
    put(in_styre);
    put(in_drift);
    {
        // The meeting being recorded is not saved to disk in this test. It exists only in the
        // slot, so its folder has to be cleared in memory, under the lock.
        std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
        sorvi::mote::RunningMeeting r;
        r.id = "cccccccccc";
        r.meta = mote_test::meeting("cccccccccc");
        r.meta.mappe = styre->id;
        sorvi::mote::RECORDING_SLOT = std::move(r);
    }
    // Drops the events from creating the two folders, so that the count below starts at the
    // removal.
    events->sent.clear();
    ASSERT_TRUE(mp::sorvi_mappe_slett(app, hooks, styre->id));
    EXPECT_EQ(mp::read_folders(tmp.path()), std::vector<mp::Mappe>{*drift});
    EXPECT_EQ(sorvi::mote::lagring::read_meta(dir("aaaaaaaaaa"))->mappe, std::nullopt);
    EXPECT_EQ(sorvi::mote::lagring::read_meta(dir("bbbbbbbbbb"))->mappe, drift->id);
    {
        std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
        EXPECT_EQ(sorvi::mote::RECORDING_SLOT->meta.mappe, std::nullopt);
    }
    // One event for the meeting that changed, then one for the list. The meeting in the other
    // folder and the one being recorded send none.
    ASSERT_EQ(events->sent.size(), 2u);
    EXPECT_EQ(events->sent[0].name, "sorvi-mote");
    EXPECT_EQ(events->sent[0].payload["id"], "aaaaaaaaaa");
    EXPECT_TRUE(events->sent[0].payload["mappe"].is_null());
    EXPECT_EQ(events->sent[1].name, "sorvi-mapper");
}

TEST_F(Folders, WithoutADataFolderTheListIsEmptyAndChangesAnswerIngenMappe) {
    app.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("ingen_mappe")); };
    // The list command has no error to answer with, so a missing data folder looks like a list
    // without folders.
    EXPECT_EQ(mp::sorvi_mapper_list(app), "[]");
    EXPECT_EQ(mp::sorvi_mappe_ny(app, hooks, "Styre").error(), "ingen_mappe");
    // With a data folder this id would give "ugyldig". The data folder is asked for first, so its
    // error wins.
    EXPECT_EQ(mp::sorvi_mappe_navn(app, hooks, "m_00000000", "Styre").error(), "ingen_mappe");
    EXPECT_EQ(mp::sorvi_mappe_slett(app, hooks, "m_00000000").error(), "ingen_mappe");
}

}  // namespace
