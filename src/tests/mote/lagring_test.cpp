// The meeting store: ids, "meta.json" in both directions, the save that
// keeps the user's edits, progress steps, the list and the transcript form.
#include <gtest/gtest.h>

#include <fstream>

#include "mote/mote_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/privat.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
using mote_test::meeting;

namespace {

// The result is dereferenced with no check, so call this for a file that is known to exist.
std::string slurp(const fs::path& p) { return *platform::read_file(p); }
// Binary mode keeps line breaks and invalid bytes as given. The stream is a temporary, closed at
// the end of the statement, so the next line can already read the text. An old file is cut to
// nothing first; a missing parent folder is not created.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Both an input and an exact expected output: key order, the two-space indentation and "12.0" all
// count. The strict reading cases also replace pieces of this text by exact match, so a change of
// spacing here breaks them too. In the raw string, the \n in "deltakere" is a JSON escape of two
// characters, not a line break.
const char* kFullMeta = R"({
  "id": "20261214-163533-3fa9",
  "tittel": "Budsjett",
  "startet": 1765726533000,
  "varighet_s": 12.0,
  "status": {
    "steg": "skriver",
    "prosent": 40
  },
  "deltakere": "Kari\nOla",
  "systemlyd": true,
  "behold_lyd": false,
  "lyd_slettet": false,
  "tider": {
    "tale_s": 1.25,
    "referat_s": 0.1,
    "modell": "parakeet"
  },
  "mappe": "m_0a1b2c3d",
  "tale_vei": "sky",
  "referat_vei": "lokal",
  "nytt_forsok": true
})";

}  // namespace

TEST(MeetingIds, TheIdRuleKeepsEveryIdInsideTheMeetingsFolder) {
    // Lengths 10 and 40 pass, 9 and 41 do not. The refused ids with a dot, slash, underscore,
    // space or "ø" are ten characters long, so it is the character that fails them and not the
    // length.
    const std::pair<std::string, bool> cases[] = {
        {"20261214-163533-3fa9", true}, {"20261214-163533", true}, {"abcdefghij", true},
        {"abcdefghi", false},           {std::string(41, 'a'), false}, {std::string(40, 'a'), true},
        {"../x-12345", false},          {"møte-12345", false},     {"a_b-123456", false},
        {"abc def-12", false},          {"abcdefghi.", false},     {"", false},
    };
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(valid_meeting_id(id), ok) << id;
        // The path builder has to refuse exactly the ids the rule refuses, or a caller could get a
        // folder for an id that climbs out with "..".
        auto d = meeting_dir("/data", id);
        EXPECT_EQ(d.has_value(), ok) << id;
        if (d) { EXPECT_EQ(*d, fs::path("/data/moter") / id); }
    }
}

TEST(MeetingMeta, TheFileIsPrettyInDeclaredOrderAndReadsBackTheSame) {
    auto m = lagring::parse_meta(kFullMeta);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, Status::skriver(40));
    EXPECT_EQ(m->tale_vei, Vei::sky);
    ASSERT_TRUE(m->tider);
    EXPECT_EQ(m->tider->modell, "parakeet");
    // Written again, the text is the same byte for byte: order, indentation,
    // 12.0 keeps its ".0", no final line break.
    EXPECT_EQ(lagring::meta_file_text(*m), kFullMeta);

    MoteMeta plain = meeting("abcdefghij");
    // In doubles this sum is 0.30000000000000004, not 0.3. It needs all 17 digits in the text; a
    // rounded form would read back as another number and fail the equality below.
    plain.varighet_s = 0.1 + 0.2;
    const std::string text = lagring::meta_file_text(plain);
    EXPECT_TRUE(text.starts_with("{\n  \"id\""));
    EXPECT_TRUE(text.ends_with("}"));
    EXPECT_NE(text.find("\"varighet_s\": 0.30000000000000004,"), std::string::npos);
    // An empty optional is written as null and not left out, so the file shows the same keys for a
    // plain record as for a full one.
    EXPECT_NE(text.find("\"tider\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"mappe\": null,"), std::string::npos);
    EXPECT_EQ(lagring::parse_meta(text), plain);
    const std::string compact = lagring::meta_compact_text(plain);
    EXPECT_TRUE(compact.starts_with("{\"id\":\"abcdefghij\",\"tittel\":\"Møte\","));
    EXPECT_EQ(compact.find('\n'), std::string::npos);
}

TEST(MeetingMeta, StrictReadingRefusesWhatTheRecordCannotHold) {
    // Makes a variant of the full record by replacing the first match. The check is an EXPECT
    // because ASSERT cannot be used in a lambda that returns a value; if the piece is missing,
    // replace() throws on npos and the test stops there.
    auto with = [](std::string from, std::string to) {
        std::string t = kFullMeta;
        auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        t.replace(at, from.size(), to);
        return t;
    };
    // Tolerated: unknown keys at both levels, a leftover "prosent" on a finished status, the
    // status keys in either order, and a whole number for a duration. Refused: a missing duration,
    // a step without the value it carries, a wrong type, a repeated key even in the nested status,
    // and 1e999, which no double can hold. The percentage is one byte, so 256 and -1 must fail and
    // not wrap to 0 and 255. After the closing brace only whitespace may follow.
    const std::pair<std::string, bool> cases[] = {
        {with("\"nytt_forsok\": true", "\"nytt_forsok\": true,\n  \"gammel\": 1"), true},
        {with("\"prosent\": 40", "\"prosent\": 40,\n    \"ukjent\": [1]"), true},
        {with("\"steg\": \"skriver\",\n    \"prosent\": 40", "\"steg\": \"ferdig\",\n    \"prosent\": 40"), true},
        {with("\"steg\": \"skriver\",\n    \"prosent\": 40", "\"prosent\": 40, \"steg\": \"skriver\""), true},
        {with("\"varighet_s\": 12.0", "\"varighet_s\": 12"), true},
        {with("\"steg\": \"skriver\"", "\"steg\": \"pause\""), false},
        {with("\"varighet_s\": 12.0,\n", ""), false},
        {with("\"prosent\": 40", "\"prosent\": 256"), false},
        {with("\"prosent\": 40", "\"prosent\": -1"), false},
        {with("\"steg\": \"skriver\",\n    \"prosent\": 40", "\"steg\": \"skriver\""), false},
        {with("\"steg\": \"skriver\",\n    \"prosent\": 40", "\"steg\": \"feilet\""), false},
        {with("\"steg\": \"skriver\",\n    \"prosent\": 40", "\"steg\": \"venter\", \"grunn\": 3"), false},
        {with("\"modell\": \"parakeet\"", "\"modell\": null"), false},
        {with("\"tale_s\": 1.25,\n", ""), false},
        {with("\"tale_vei\": \"sky\"", "\"tale_vei\": \"mac\""), false},
        {with("\"tale_vei\": \"sky\"", "\"tale_vei\": {\"sky\": null}"), false},
        {with("\"startet\": 1765726533000", "\"startet\": 1.5"), false},
        {with("\"tittel\": \"Budsjett\"", "\"tittel\": \"Budsjett\",\n  \"tittel\": \"To\""), false},
        {with("\"prosent\": 40", "\"prosent\": 40, \"prosent\": 41"), false},
        {with("\"systemlyd\": true", "\"systemlyd\": 1"), false},
        {with("\"varighet_s\": 12.0", "\"varighet_s\": 1e999"), false},
        {std::string(kFullMeta) + "\n  \t", true},
        {std::string(kFullMeta) + "x", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(lagring::parse_meta(text).has_value(), ok) << text;
}

TEST(MeetingMeta, MissingOptionalKeysTakeTheirDefaults) {
    // A record with neither timings, folder nor routes still reads. Leaving out "tider" as a whole
    // is fine, while a "tider" that lacks one of its own values is refused in the cases above.
    auto m = lagring::parse_meta(
        R"({"id":"abcdefghij","tittel":"T","startet":5,"varighet_s":1.5,"status":{"steg":"i_ko"}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->deltakere, "");
    EXPECT_FALSE(m->tider);
    EXPECT_FALSE(m->mappe);
    EXPECT_EQ(m->tale_vei, Vei::lokal);
    EXPECT_EQ(m->referat_vei, Vei::lokal);
    EXPECT_FALSE(m->nytt_forsok);
}

using MeetingStore = mote_test::MeetingFolder;

TEST_F(MeetingStore, ASaveKeepsTheUsersEditsOnDiskAndAnnouncesTheWrittenRecord) {
    MoteMeta disk = meeting("20261214-163533-3fa9");
    disk.tittel = "Budsjett";
    disk.mappe = "m_0a1b2c3d";
    disk.deltakere = "Kari";
    put(disk);
    // The job's copy has the fixture's title "Møte" and no folder, as if it was taken before the
    // user edited the meeting. Only the status is news from the job; title, folder and
    // participants must come from the file.
    MoteMeta job = meeting("20261214-163533-3fa9");
    job.status = Status::feilet("stille");
    jobb::update_meta(app, job);
    auto saved = lagring::read_meta(dir(job.id));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tittel, "Budsjett");
    EXPECT_EQ(saved->mappe, "m_0a1b2c3d");
    EXPECT_EQ(saved->deltakere, "Kari");
    EXPECT_EQ(saved->status, Status::feilet("stille"));
    auto sent = events->named("sorvi-mote");
    ASSERT_EQ(sent.size(), 1u);
    // The payload is compared with the record read back, not with the job's copy. The two differ
    // in title, folder and participants, so sending the job's copy would show the page old values.
    EXPECT_EQ(sent[0].payload, strict_json::to_value(*saved));
}

TEST_F(MeetingStore, ASaveForAGoneOrInvalidMeetingCreatesNothingAndSendsNothing) {
    jobb::update_meta(app, meeting("20261214-163533-0000"));
    jobb::update_meta(app, meeting("../escape-1"));
    EXPECT_FALSE(fs::exists(dir("20261214-163533-0000")));
    EXPECT_TRUE(events->named("sorvi-mote").empty());
    // This app has been given no data folder. The call just has to return, so no expectation
    // follows it.
    MoteApp no_data;
    jobb::update_meta(no_data, meeting("20261214-163533-0000"));
}

TEST_F(MeetingStore, AFailedWriteKeepsTheOldFileAndAnnouncesTheCallersRecord) {
    MoteMeta m = meeting("abcdefghij");
    put(m);
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    // The failure comes at fsync, after the new text has been written but before it may take the
    // place of the old file.
    faulty->fail(platform::FaultyFileLayer::Step::fsync, 1, ENOSPC);
    privat::set_file_layer(faulty);
    MoteMeta job = m;
    job.status = Status::ferdig();
    job.tittel = "Fra jobben";
    jobb::update_meta(app, job);
    // The file layer is shared by the whole process. Keep ASSERTs out of the lines between the two
    // set_file_layer calls: an early return there would leave the faulty layer in place for later
    // tests.
    privat::set_file_layer(nullptr);
    EXPECT_EQ(lagring::read_meta(dir(m.id)), m);
    auto sent = events->named("sorvi-mote");
    ASSERT_EQ(sent.size(), 1u);
    // With nothing written, the event carries the job's own record, title "Fra jobben" included.
    // After a successful save the title on disk wins instead. The page thus still learns that the
    // job is done when the disk is full.
    EXPECT_EQ(sent[0].payload, strict_json::to_value(job));
    // The folder holds nothing but the old file, so the failed write has also removed its
    // temporary one.
    for (const auto& e : fs::directory_iterator(dir(m.id))) EXPECT_EQ(e.path().filename(), "meta.json");
}

TEST_F(MeetingStore, ProgressIsSavedInStepsOfTwoPointsAndNeverReaches100) {
    put(meeting("abcdefghij"));
    jobb::ProgressContext ctx{app, {}, meeting("abcdefghij")};
    // The last column is what the file holds after the call, and the rows share one context, so
    // their order matters. Percentages are cut, not rounded: 1.5 gives 1, then 2.9 gives 2, one
    // point on, so the file stays at 1; 3.0 gives 3, two points on, and is saved. A total of 0 and
    // a negative amount both count as 0, and 500 of 100 stops at 99. A 0 is saved even right after
    // another 0.
    const std::tuple<double, double, int> steps[] = {
        {1.5, 100, 1}, {2.9, 100, 1}, {3.0, 100, 3}, {0, 100, 0}, {0, 0, 0}, {-5, 100, 0}, {100, 100, 99}, {500, 100, 99},
    };
    for (const auto& [done, all, saved] : steps) {
        jobb::report_progress(ctx, done, all);
        auto m = lagring::read_meta(dir("abcdefghij"));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, Status::skriver(std::uint8_t(saved))) << done << "/" << all;
    }
    // 1.5, 3.0, 0, 0, -5 (0) and 100 were saved; 2.9 and the second 99 were not.
    EXPECT_EQ(events->named("sorvi-mote").size(), 6u);
}

TEST_F(MeetingStore, TheListIsNewestFirstStableAndSkipsWhatIsNotAMeeting) {
    put(meeting("aaaaaaaaaa-1", 100));
    put(meeting("bbbbbbbbbb-2", 300));
    put(meeting("cccccccccc-3", 100));
    // Four things the list has to pass over: a folder whose name is too short for an id, a plain
    // file, a record that does not parse, and a record that does not match its folder.
    fs::create_directories(dir("x"));
    spit(root() / "mapper.json", "[]");
    fs::create_directories(dir("dddddddddd-4"));
    spit(dir("dddddddddd-4") / "meta.json", "{");
    // A copy whose record names another meeting.
    fs::create_directories(dir("eeeeeeeeee-5"));
    // If the record's id were not compared with the folder name, bbbbbbbbbb-2 would be listed
    // twice.
    fs::copy_file(dir("bbbbbbbbbb-2") / "meta.json", dir("eeeeeeeeee-5") / "meta.json");
    // Meetings 1 and 3 both started at 100, so the sort must leave them as the directory gave
    // them. That order is unspecified, so it is read from the directory here and not written down
    // as a fixed expectation.
    std::vector<std::string> listed_order;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().string().ends_with("-1") || e.path().filename().string().ends_with("-3"))
            listed_order.push_back(e.path().filename());
    auto list = list_meetings(tmp.path());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "bbbbbbbbbb-2");
    EXPECT_EQ(list[1].id, listed_order[0]);
    EXPECT_EQ(list[2].id, listed_order[1]);
    EXPECT_TRUE(list_meetings(tmp.path() / "nowhere").empty());
}

TEST_F(MeetingStore, RemovingAFolderTwiceSucceedsAndALaterSaveDoesNothing) {
    auto d = put(meeting("abcdefghij"));
    spit(d / "mikrofon.wav", "RIFF");
    ASSERT_TRUE(lagring::remove_meeting_dir(d));
    EXPECT_FALSE(fs::exists(d));
    // A folder that is already gone counts as removed, so repeating the removal is no error.
    EXPECT_TRUE(lagring::remove_meeting_dir(d));
    // A job may still report after the user has deleted its meeting. The save must not make the
    // folder again, or the meeting would come back.
    jobb::update_meta(app, meeting("abcdefghij"));
    EXPECT_FALSE(fs::exists(d));
}

TEST_F(MeetingStore, UserNotesReadAsTextOrNothing) {
    auto d = put(meeting("abcdefghij"));
    EXPECT_EQ(lagring::read_user_notes(d), "");
    spit(d / "notater.txt", "Husk budsjett\nÆrlig");
    EXPECT_EQ(lagring::read_user_notes(d), "Husk budsjett\nÆrlig");
    // Bytes that are no UTF-8 cost their own characters, once the file is kept aside.
    spit(d / "notater.txt", "bad \xff\xfe");
    // 0xFF and 0xFE can never occur in UTF-8. Each becomes one U+FFFD, which is the three bytes EF
    // BF BD, and the text before them is kept.
    EXPECT_EQ(lagring::read_user_notes(d), "bad \xEF\xBF\xBD\xEF\xBF\xBD");
    // Reading again gives the same text and makes no second copy: the loop below finds exactly
    // one, with the original bytes.
    EXPECT_EQ(lagring::read_user_notes(d), "bad \xEF\xBF\xBD\xEF\xBF\xBD");
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(d))
        if (e.path().filename().string().starts_with("notater.txt.korrupt-")) aside.push_back(*platform::read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"bad \xff\xfe"});
}

TEST_F(MeetingStore, PrivateWritesAreOwnerOnlyAndFailCleanlyWithoutTheirFolder) {
    auto d = put(meeting("abcdefghij"));
    EXPECT_EQ(fs::status(d / "meta.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    spit(d / "transkript.txt", "old");
    // The old file is opened to everyone first, so a write that kept the existing mode would fail
    // the check below.
    fs::permissions(d / "transkript.txt", fs::perms::all);
    ASSERT_TRUE(lagring::write_owner_only(d / "transkript.txt", "ny"));
    EXPECT_EQ(slurp(d / "transkript.txt"), "ny");
    EXPECT_EQ(fs::status(d / "transkript.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Neither writer creates a missing parent folder. A late write therefore cannot bring back a
    // removed meeting.
    EXPECT_FALSE(privat::write_private(root() / "gone" / "meta.json", "{}"));
    EXPECT_FALSE(lagring::write_owner_only(root() / "gone" / "x.txt", "{}"));
    EXPECT_FALSE(fs::exists(root() / "gone"));
}

TEST(MeetingTranscript, LinesOfTheRightShapeAreKeptTrimmedAndJoinBack) {
    // Three lines are dropped: "Tekst" has no tag, "[s0003]" has a small s and "S0004" has no
    // brackets. The "\r" before a line break is trimmed as well.
    auto lines = lagring::parse_transcript("[S0001 00:00] Hei\n\n[S0002] Ja\r\nTekst\n[s0003] nei\nS0004 hei\n  [S0005 ~01:00 deg]   Siste  ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (TranskriptLinje{"S0001", "[S0001 00:00] Hei", "Hei"}));
    EXPECT_EQ(lines[1], (TranskriptLinje{"S0002", "[S0002] Ja", "Ja"}));
    // The whole line loses its outer spaces but keeps the three after the tag; the text by itself
    // is trimmed on both sides.
    EXPECT_EQ(lines[2], (TranskriptLinje{"S0005", "[S0005 ~01:00 deg]   Siste", "Siste"}));
    lines.pop_back();
    EXPECT_EQ(lagring::join_transcript_lines(lines), "[S0001 00:00] Hei\n[S0002] Ja\n");
    // The final line break is added even when there are no lines, so an empty transcript is one
    // "\n" and not an empty text.
    EXPECT_EQ(lagring::join_transcript_lines({}), "\n");
    EXPECT_TRUE(lagring::parse_transcript("").empty());
}

TEST_F(MeetingStore, TheMinutesModelNeedsBothTheModelFileAndTheServer) {
    fs::path server = tmp.path() / "llama-server";
    bool have_server = false;
    // The lambda captures by reference, so setting have_server later changes the answer without a
    // new hook.
    app.llama_server = [&]() -> std::optional<fs::path> { return have_server ? std::optional(server) : std::nullopt; };
    EXPECT_FALSE(local_minutes_server(app));
    fs::create_directories(tmp.path() / "models" / "dizudiv");
    spit(tmp.path() / "models" / "dizudiv" / "gemma-4-E4B-it-Q4_K_M.gguf", "GGUF");
    // The model file is now there but the server is not, and half of the pair still gives no spec.
    EXPECT_FALSE(local_minutes_server(app));
    have_server = true;
    auto spec = local_minutes_server(app);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->server, server);
    EXPECT_EQ(spec->context, 16384u);
    EXPECT_TRUE(spec->nice);
    EXPECT_EQ(spec->start_timeout, std::chrono::seconds(240));
    EXPECT_FALSE(local_minutes_server(MoteApp{}));
}

TEST(MeetingRecordingState, StartingOrAFilledSlotIsRecording) {
    EXPECT_FALSE(is_recording());
    // STARTING covers the time before the slot is filled, so a second start in that gap also sees
    // a recording.
    STARTING = true;
    EXPECT_TRUE(is_recording());
    STARTING = false;
    {
        // The block lets go of the lock before is_recording() is called, which leaves that call
        // free to take it.
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        RECORDING_SLOT = RunningMeeting{"abcdefghij", nullptr};
    }
    EXPECT_TRUE(is_recording());
    std::lock_guard lk(RECORDING_SLOT_LOCK);
    // The slot is global. Left filled, it would make later tests in the same process see a
    // recording.
    RECORDING_SLOT.reset();
}
