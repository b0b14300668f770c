// The meeting commands: list, question, retry, delete, feedback, the card
// and the fixed codes of a worker that throws.
#include <gtest/gtest.h>

#include <fstream>

#include <thread>

#include "command_answers.h"
#include "command_frame/handler.h"
#include "mote_fixture.h"
#include "platform/testing/shell_double.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/kommandoer.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "sorvi/mote/tilbakemelding.h"
#include "sorvi/polish/model/model.h"

namespace {

namespace fs = std::filesystem;
namespace sm = sorvi::mote;
namespace tb = sorvi::mote::tilbakemelding;
using mote_test::meeting;

// Reads the bytes as they are, so comparisons cover line ends and invalid UTF-8 too. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Shared ground for the command tests: the base gives a temporary meeting folder, and the hooks
// record what a command does outside it. The hooks capture this, so setting who in the middle of a
// test changes the signed-in owner from the next call on; empty means nobody is signed in.
struct MeetingCommandBodies : mote_test::MeetingFolder {
    std::optional<std::string> who;
    int nudges = 0;
    std::vector<std::pair<bool, bool>> pills;
    sm::MeetingCommandsContext ctx;

    void SetUp() override {
        MeetingFolder::SetUp();
        sm::jobb::reset_queue();
        app.meeting_pill = [this](bool on, bool saved) { pills.emplace_back(on, saved); };
        // The pill callback must be set before this copy. Later changes to app do not reach
        // ctx.app, so tests that swap a callback for the commands set it on ctx.app.
        ctx.app = app;
        ctx.hooks.owner = [this] { return who; };
        ctx.hooks.nudge_sync = [this] { ++nudges; };
    }
    // The queue and the recording slot are process-wide. Left filled, they would make the next
    // test see a queued or recording meeting it did not create.
    void TearDown() override {
        sm::jobb::reset_queue();
        std::lock_guard lk(sm::RECORDING_SLOT_LOCK);
        sm::RECORDING_SLOT.reset();
    }
    // Without an owner no owner file is written, which is how a meeting made while signed out
    // looks on disk.
    fs::path put_owned(const sm::MoteMeta& m, const std::optional<std::string>& owner) {
        auto d = put(m);
        if (owner) { EXPECT_TRUE(sorvi::eier::write_owner_file(d, *owner)); }
        return d;
    }
    // Stores empty minutes, which is enough for feedback to be accepted. The ASSERT needs a void
    // function and ends only this helper, so a failed save marks the test as failed but the test
    // goes on.
    void minutes(const std::string& id, sorvi::mote::referat::Motor motor = sorvi::mote::referat::Motor::Lokal) {
        sorvi::mote::referat::Referat r;
        r.motor = motor;
        r.oppsett = sorvi::mote::referat::OPPSETT;
        ASSERT_TRUE(sorvi::mote::referat::save(dir(id), r));
    }
    // Builds a new service for each call, so a change to ctx between two calls takes effect in the
    // second.
    command_frame::Answer run(std::string_view command, command_frame::Json args = command_frame::Json::object()) {
        sm::MeetingCommands service(ctx);
        return service.run(command, args, "main");
    }
};

// Signed in as kari, only kari's meeting is listed; signed out, only the one without an owner.
// Ola's shows in neither, and a meeting without an owner is not shown to someone who is signed in.
TEST_F(MeetingCommandBodies, TheListHoldsOnlyTheSignedInOwnersMeetings) {
    put_owned(meeting("aaaaaaaaaa", 3), "kari");
    put_owned(meeting("bbbbbbbbbb", 2), std::nullopt);
    put_owned(meeting("cccccccccc", 1), "ola");
    auto ids = [&] {
        auto a = run("sorvi_mote_list");
        EXPECT_TRUE(a);
        std::vector<std::string> out;
        for (const auto& m : nlohmann::json::parse(a->text)) out.push_back(m["id"]);
        return out;
    };
    who = "kari";
    EXPECT_EQ(ids(), std::vector<std::string>{"aaaaaaaaaa"});
    who.reset();
    EXPECT_EQ(ids(), std::vector<std::string>{"bbbbbbbbbb"});
    // A data folder that cannot be found gives an empty list, not an error code.
    ctx.app.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("ingen_mappe")); };
    EXPECT_EQ(run("sorvi_mote_list")->text, "[]");
}

// A well-formed id, a path-like one and an empty one get the same refusal, so the answer tells
// nothing about the id.
TEST_F(MeetingCommandBodies, TheQuestionIsAlwaysOff) {
    for (const char* id : {"aaaaaaaaaa", "x/y", ""}) {
        auto a = run("sorvi_mote_spor", {{"id", id}, {"sporsmal", "Hva ble bestemt?"}});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), "av");
    }
}

// Only the failures ingen_tale and ingen_lyd throw away the old transcript and set nytt_forsok.
// The other accepted states go back in the queue with their files, so work already done is kept. A
// refusal must leave the meta file, the files and the queue as they were.
TEST_F(MeetingCommandBodies, RetryResetsWhatItMustByTheStatus) {
    struct Case {
        const char* name;
        sm::Status status;
        // Matters only where the audio has to be read again: a meeting without speech is then
        // refused with ingen_lyd, while one that failed with tale_feil is still queued.
        bool lyd_slettet;
        // Empty means the retry is accepted.
        std::optional<std::string> code;
        bool files_kept;
        bool nytt_forsok;
    } cases[] = {
        {"no speech", sm::Status::feilet("ingen_tale"), false, std::nullopt, false, true},
        {"no audio", sm::Status::feilet("ingen_lyd"), false, std::nullopt, false, true},
        {"no speech, audio gone", sm::Status::feilet("ingen_tale"), true, "ingen_lyd", true, false},
        {"finished", sm::Status::ferdig(), false, std::nullopt, true, false},
        {"other failure", sm::Status::feilet("tale_feil"), true, std::nullopt, true, false},
        {"waiting", sm::Status::venter("nett"), false, std::nullopt, true, false},
        {"recording", sm::Status::tar_opp(), false, "tar_opp", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses the same id, so an entry left from the case before would hide whether
        // this retry queued anything.
        sm::jobb::reset_queue();
        auto m = meeting("aaaaaaaaaa");
        m.status = c.status;
        m.lyd_slettet = c.lyd_slettet;
        auto d = put(m);
        std::ofstream(d / "transkript.txt") << "[S0001 ~00:00] Hei.\n";
        std::ofstream(d / "deler.json") << "[]";
        // Taken after put, so a refused retry can be held to the exact bytes and not just to the
        // same status.
        const std::string before = read(d / "meta.json");
        auto a = run("sorvi_mote_retry", {{"id", "aaaaaaaaaa"}});
        if (c.code) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), *c.code);
            EXPECT_EQ(read(d / "meta.json"), before);
            EXPECT_TRUE(sm::jobb::queued().empty());
        } else {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->text, "null");
            auto after = sm::lagring::read_meta(d);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->status, sm::Status::i_ko());
            EXPECT_EQ(after->nytt_forsok, c.nytt_forsok);
            EXPECT_EQ(sm::jobb::queued(), std::vector<std::string>{"aaaaaaaaaa"});
        }
        EXPECT_EQ(fs::exists(d / "transkript.txt"), c.files_kept);
        EXPECT_EQ(fs::exists(d / "deler.json"), c.files_kept);
        // The next case writes the same folder; transcript files left here would blur its check of
        // what was kept.
        fs::remove_all(d);
    }
}

// The second retry meets a meeting already in the queue: it is answered as a success, but no
// second entry is added.
TEST_F(MeetingCommandBodies, RetryTwiceQueuesOnceAndRefusesIdsItCannotUse) {
    put(meeting("aaaaaaaaaa"));
    ASSERT_TRUE(run("sorvi_mote_retry", {{"id", "aaaaaaaaaa"}}));
    ASSERT_TRUE(run("sorvi_mote_retry", {{"id", "aaaaaaaaaa"}}));
    EXPECT_EQ(sm::jobb::queued(), std::vector<std::string>{"aaaaaaaaaa"});
    put_owned(meeting("dddddddddd"), "ola");  // another owner's
    fs::create_directories(dir("eeeeeeeeee"));  // no meta.json
    // Nine characters, another owner's meeting, a folder without a meta file and a path out of the
    // root all get the same code, so a caller cannot tell a hidden meeting from a malformed id.
    for (const char* id : {"aaaaaaaaa", "dddddddddd", "eeeeeeeeee", "../aaaaaaaaaa"}) {
        auto a = run("sorvi_mote_retry", {{"id", id}});
        ASSERT_FALSE(a) << id;
        EXPECT_EQ(a.error(), "ugyldig") << id;
    }
}

// The middle of three is deleted, which shows that the other two keep their order. The id is also
// marked as cancelled, the sync is nudged once, and no sorvi-mote event is sent.
TEST_F(MeetingCommandBodies, DeleteTakesTheMeetingOutOfTheQueueAndRemovesItsFolder) {
    for (const char* id : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
        put(meeting(id));
        sm::jobb::enqueue(id);
    }
    ASSERT_TRUE(run("sorvi_mote_delete", {{"id", "bbbbbbbbbb"}}));
    EXPECT_EQ(sm::jobb::queued(), (std::vector<std::string>{"aaaaaaaaaa", "cccccccccc"}));
    EXPECT_TRUE(sm::jobb::is_cancelled("bbbbbbbbbb"));
    EXPECT_FALSE(fs::exists(dir("bbbbbbbbbb")));
    EXPECT_EQ(nudges, 1);
    EXPECT_TRUE(events->named("sorvi-mote").empty());
}

// A meeting that is not there counts as deleted, so a repeated delete succeeds. An id that is
// malformed or belongs to another owner is refused, and the other owner's folder stays.
TEST_F(MeetingCommandBodies, DeleteAnswersByTheIdAndTheFolder) {
    put_owned(meeting("dddddddddd"), "ola");
    struct Case {
        std::string id;
        std::optional<std::string> code;
    } cases[] = {
        {std::string(41, 'a'), "ugyldig"},
        {"dddddddddd", "ugyldig"},  // another owner's meeting
        {"ffffffffff", std::nullopt},  // already gone
    };
    for (const auto& c : cases) {
        auto a = run("sorvi_mote_delete", {{"id", c.id}});
        EXPECT_EQ(a.has_value(), !c.code) << c.id;
        if (c.code) {
            EXPECT_EQ(a.error(), *c.code) << c.id;
        }
    }
    EXPECT_TRUE(fs::exists(dir("dddddddddd")));
}

TEST_F(MeetingCommandBodies, DeletingTheRecordingMeetingStopsItAndClearsThePill) {
    put(meeting("aaaaaaaaaa"));
    {
        // The block ends before the command runs, so the test does not hold the lock while the
        // delete empties the slot.
        std::lock_guard lk(sm::RECORDING_SLOT_LOCK);
        sm::RunningMeeting r;
        r.id = "aaaaaaaaaa";
        r.dir = dir("aaaaaaaaaa");
        r.meta = meeting("aaaaaaaaaa");
        sm::RECORDING_SLOT = std::move(r);
    }
    ASSERT_TRUE(run("sorvi_mote_delete", {{"id", "aaaaaaaaaa"}}));
    EXPECT_FALSE(sm::is_recording());
    // One call only, with the pill off and nothing reported as saved.
    EXPECT_EQ(pills, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_FALSE(fs::exists(dir("aaaaaaaaaa")));
    // The slot is already empty, so a stop that arrives after the delete is told that nothing is
    // recording.
    auto stop = run("sorvi_mote_stop");
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "tar_ikke_opp");
}

// The text of the exception must not reach the caller: "boom" becomes the code that belongs to the
// command. Start must also leave no recording behind when it fails this way.
TEST_F(MeetingCommandBodies, AWorkerThatThrowsAnswersTheCommandsFixedCode) {
    ctx.app.data_dir = []() -> std::expected<fs::path, std::string> { throw std::runtime_error("boom"); };
    struct Case {
        const char* command;
        const char* code;
    } cases[] = {{"sorvi_mote_start", "start"}, {"sorvi_mote_retry", "ugyldig"}, {"sorvi_mote_delete", "slett_feil"}};
    for (const auto& c : cases) {
        // One set of arguments serves all three commands, so each gets as far as the data folder
        // that throws.
        auto a = run(c.command, {{"id", "aaaaaaaaaa"}, {"tittel", ""}, {"deltakere", ""}});
        ASSERT_FALSE(a) << c.command;
        EXPECT_EQ(a.error(), c.code);
    }
    EXPECT_FALSE(sm::is_recording());
    // An int is not a std::exception, so this needs a catch for everything; with a narrower one
    // the throw would escape on_worker.
    auto stopped = sm::on_worker<sm::MoteMeta>([]() -> std::expected<sm::MoteMeta, std::string> { throw 1; }, "stop");
    EXPECT_EQ(stopped.error(), "stop");
}

// ---- feedback -----------------------------------------------------------

struct MinutesFeedback : MeetingCommandBodies {
    // Reads the tally from disk again each time, so the checks see what was stored and not a copy
    // in memory.
    tb::Teller tally() { return *tb::read_tally(tmp.path()); }
    // Calls the feedback body directly, past the dispatcher, with the same visibility rule as the
    // commands. The owner is thus still checked, and the result comes back typed instead of as
    // text.
    std::expected<tb::Tilbakemelding, std::string> send(const std::string& id, sm::Verdi v,
                                                        std::optional<std::string> grunn = std::nullopt) {
        return tb::sorvi_mote_tilbakemelding(app, id, v, grunn, [this](std::string_view i) {
            return ctx.visible(tmp.path(), i);
        });
    }
};

// A new thumb first takes back the one stored for the meeting, then counts itself: up 1 and down 0
// become up 0 and down 1. Sending the same again takes away one and adds one, so the sums stand
// still.
TEST_F(MinutesFeedback, AChangedMindMovesTheCountsAndTheSameTwiceChangesNothing) {
    put(meeting("aaaaaaaaaa"));
    minutes("aaaaaaaaaa");
    auto first = send("aaaaaaaaaa", sm::Verdi::opp);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->serialize(), R"({"verdi":"opp","grunn":null,"motor":"lokal"})");
    EXPECT_EQ(tally(), (tb::Teller{1, 0, {}, {{"lokal:opp", 1}}}));
    ASSERT_TRUE(send("aaaaaaaaaa", sm::Verdi::ned, "feil_navn"));
    // The count that was taken back stays as a key with the value 0; it is not removed from the
    // map.
    const tb::Teller changed{0, 1, {{"feil_navn", 1}}, {{"lokal:ned", 1}, {"lokal:opp", 0}}};
    EXPECT_EQ(tally(), changed);
    ASSERT_TRUE(send("aaaaaaaaaa", sm::Verdi::ned, "feil_navn"));
    EXPECT_EQ(tally(), changed);
    EXPECT_EQ(read(dir("aaaaaaaaaa") / "tilbakemelding.json"),
              "{\n  \"verdi\": \"ned\",\n  \"grunn\": \"feil_navn\",\n  \"motor\": \"lokal\"\n}");
    EXPECT_EQ(tb::read_feedback(dir("aaaaaaaaaa"))->grunn, "feil_navn");
}

// A reason that does not fit is dropped in silence while the thumb itself is accepted. It stays
// out of the answer and out of the tally alike.
TEST_F(MinutesFeedback, ReasonsAreKeptOnlyOnAThumbsDownFromTheList) {
    struct Case {
        sm::Verdi verdi;
        std::optional<std::string> grunn, stored;
    } cases[] = {
        {sm::Verdi::opp, "feil_navn", std::nullopt},
        {sm::Verdi::ned, "noe_annet", std::nullopt},
        {sm::Verdi::ned, "for_langt", "for_langt"},
        {sm::Verdi::ned, std::nullopt, std::nullopt},
    };
    // One meeting serves all the cases, so each vote replaces the one before it.
    put(meeting("aaaaaaaaaa"));
    minutes("aaaaaaaaaa", sorvi::mote::referat::Motor::Claude);
    for (const auto& c : cases) {
        auto r = send("aaaaaaaaaa", c.verdi, c.grunn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->grunn, c.stored);
        EXPECT_EQ(r->motor, "claude");
    }
    EXPECT_FALSE(tally().grunner.contains("noe_annet"));
}

// Taking back a vote the tally does not hold, as after a lost tally file, stops at 0 instead of
// going below. The keys are still created, with the value 0.
TEST_F(MinutesFeedback, AWithdrawnZeroStaysZero) {
    tb::Teller t;
    t.count({sm::Verdi::ned, "feil_fakta", "lokal"}, false);
    EXPECT_EQ(t, (tb::Teller{0, 0, {{"feil_fakta", 0}}, {{"lokal:ned", 0}}}));
}

// The id and the owner are checked before the minutes: Ola's meeting has minutes and is still
// answered ugyldig, while the visible one without minutes gets ingen_referat. Neither kind of
// refusal may create a tally.
TEST_F(MinutesFeedback, RefusalsTouchNoFile) {
    put(meeting("aaaaaaaaaa"));  // no minutes
    put_owned(meeting("dddddddddd"), "ola");
    minutes("dddddddddd");
    struct Case {
        std::string id, code;
    } cases[] = {{"aaaaaaaaaa", "ingen_referat"}, {"dddddddddd", "ugyldig"}, {"short", "ugyldig"}};
    for (const auto& c : cases) EXPECT_EQ(send(c.id, sm::Verdi::opp).error(), c.code) << c.id;
    EXPECT_FALSE(fs::exists(dir("aaaaaaaaaa") / "tilbakemelding.json"));
    EXPECT_FALSE(fs::exists(root() / "tilbakemelding-teller.json"));
}

TEST_F(MinutesFeedback, AnUnreadableTallyIsSetAsideBeforeTheNewCounts) {
    put(meeting("aaaaaaaaaa"));
    minutes("aaaaaaaaaa");
    // Cut short: the counts that still read go on, the damaged file kept aside.
    std::ofstream(root() / "tilbakemelding-teller.json") << "{\"opp\": 7, \"ned\": 2, \"grunner\": {\"feil_navn\": 1, \"for";
    // The counts that can be read are the base for the new vote: 7 up becomes 8, 2 down stays, and
    // feil_navn stays 1. The key that was cut off is lost, and lokal:opp starts at 1 since the
    // file held no counts per motor.
    ASSERT_TRUE(send("aaaaaaaaaa", sm::Verdi::opp));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().string().starts_with("tilbakemelding-teller.json.korrupt-")) aside.push_back(read(e.path()));
    // Exactly one copy is set aside, with the damaged bytes unchanged.
    EXPECT_EQ(aside, std::vector<std::string>{"{\"opp\": 7, \"ned\": 2, \"grunner\": {\"feil_navn\": 1, \"for"});
    EXPECT_EQ(tally(), (tb::Teller{8, 2, {{"feil_navn", 1}}, {{"lokal:opp", 1}}})) << strict_json::to_text(tally());
    // Nothing of it reads: counted anew, once kept aside.
    std::ofstream(root() / "tilbakemelding-teller.json") << "\x01#}]";
    // The meeting's own file still says opp, so this vote first takes back an opp that the emptied
    // tally no longer has. It stops at 0, which is why lokal:opp appears with 0 beside lokal:ned
    // with 1.
    ASSERT_TRUE(send("aaaaaaaaaa", sm::Verdi::ned));
    EXPECT_EQ(tally(), (tb::Teller{0, 1, {}, {{"lokal:ned", 1}, {"lokal:opp", 0}}})) << strict_json::to_text(tally());
}

// Each field is rescued by itself. A motor cut short becomes empty, and an unreadable reason is
// dropped while the motor after it still reads. An invalid byte inside the motor turns into the
// replacement character. Only the thumb is required: when its value is damaged, there is no
// feedback at all.
TEST_F(MinutesFeedback, ADamagedFeedbackFileKeepsItsThumbWhenItStillReads) {
    put(meeting("aaaaaaaaaa"));
    minutes("aaaaaaaaaa");
    struct Case {
        std::string text;
        std::optional<tb::Tilbakemelding> read;
    } cases[] = {
        {"{\"verdi\": \"ned\", \"grunn\": \"feil_navn\", \"motor\": \"lok", tb::Tilbakemelding{sm::Verdi::ned, "feil_navn", ""}},
        {"{\"verdi\": \"ned\", \"grunn\": \x01#}]\"{x, \"motor\": \"lokal\"}", tb::Tilbakemelding{sm::Verdi::ned, std::nullopt, "lokal"}},
        {"{\"verdi\": \"n\xFF" "d\", \"motor\": \"lokal\"}", std::nullopt},
        {"{\"verdi\": \"opp\", \"motor\": \"l\xFFkal\"}", tb::Tilbakemelding{sm::Verdi::opp, std::nullopt, "l\xEF\xBF\xBDkal"}},
    };
    for (const auto& c : cases) {
        // Clears the copy set aside by the case before, so that the count below concerns this case
        // alone.
        for (const auto& e : fs::directory_iterator(dir("aaaaaaaaaa")))
            if (e.path().filename().string().starts_with("tilbakemelding.json.korrupt-")) fs::remove(e.path());
        std::ofstream(dir("aaaaaaaaaa") / "tilbakemelding.json") << c.text;
        EXPECT_EQ(tb::read_feedback(dir("aaaaaaaaaa")), c.read) << c.text;
        // The second read must give the same answer without setting aside another copy; the check
        // below allows just one.
        EXPECT_EQ(tb::read_feedback(dir("aaaaaaaaaa")), c.read) << "read the same again: " << c.text;
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(dir("aaaaaaaaaa")))
            if (e.path().filename().string().starts_with("tilbakemelding.json.korrupt-")) aside.push_back(read(e.path()));
        EXPECT_EQ(aside, std::vector<std::string>{c.text});
    }
}

// The meeting's own file has to be stored before the tally is touched. In the other order a failed
// write would leave a vote counted that the meeting does not know of, and the next vote could not
// take it back.
TEST_F(MinutesFeedback, AFailedMeetingFileWriteLeavesTheTallies) {
    put(meeting("aaaaaaaaaa"));
    minutes("aaaaaaaaaa");
    // Folders under the file's name and every name it could be kept under
    // beside it: the file cannot be written.
    fs::create_directories(dir("aaaaaaaaaa") / "tilbakemelding.json");
    // Blocking only the file's own name would not do, since a damaged file can be moved to one of
    // these names to make room.
    for (int n = 1; n <= platform::kKeptNames; ++n)
        fs::create_directories(platform::kept_name(dir("aaaaaaaaaa") / "tilbakemelding.json", n));
    const auto sent = send("aaaaaaaaaa", sm::Verdi::opp);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "lagre");
    EXPECT_FALSE(fs::exists(root() / "tilbakemelding-teller.json"));
}

// Feedback is a synchronous command: calls sent at once from many threads
// through the dispatcher run one after another, so the tally loses none.
TEST_F(MinutesFeedback, TheDispatcherRunsFeedbackOneAtATimeAndTheTallyLosesNothing) {
    // At most ten, since the loop number must stay one digit to keep the ids at ten characters.
    constexpr int kMeetings = 8;
    for (int i = 0; i < kMeetings; ++i) {
        const std::string id = "mmmmmmmmm" + std::to_string(i);
        put(meeting(id));
        minutes(id);
    }
    platform::testing::ShellDouble shell;
    shell.state().manage<sm::MeetingService>(std::make_shared<sm::MeetingCommands>(ctx));
    command_frame::Dispatcher dispatcher{shell};
    // Sized before the threads start, so each thread writes only its own element and the vector
    // does not move under them.
    std::vector<std::shared_ptr<commands_test::Recorder>> answers(kMeetings);
    std::vector<std::thread> senders;
    for (int i = 0; i < kMeetings; ++i)
        senders.emplace_back([&, i] {
            answers[i] = std::make_shared<commands_test::Recorder>();
            // Even numbers vote up and odd ones down, four of each. All eight send a reason, but
            // only the four thumbs down have theirs counted, so for_langt ends at 4.
            const command_frame::Json args{{"id", "mmmmmmmmm" + std::to_string(i)}, {"verdi", i % 2 ? "ned" : "opp"},
                                      {"grunn", "for_langt"}};
            dispatcher.handle({"sorvi_mote_tilbakemelding", "main", args, std::nullopt}, answers[i]);
        });
    // The join comes before the answers are read: until then a slot may still be empty.
    for (auto& t : senders) t.join();
    for (auto& a : answers) EXPECT_TRUE(a->wait().first) << a->wait().second;
    EXPECT_EQ(tally(), (tb::Teller{4, 4, {{"for_langt", 4}}, {{"lokal:ned", 4}, {"lokal:opp", 4}}}));
    // A value outside the enumeration never reaches the body.
    auto refused = std::make_shared<commands_test::Recorder>();
    // The bad value is refused by the dispatcher, so the meeting's earlier thumb up is not taken
    // back and the count stays at 4.
    dispatcher.handle({"sorvi_mote_tilbakemelding", "main", {{"id", "mmmmmmmmm0"}, {"verdi", "kanskje"}, {"grunn", nullptr}},
                       std::nullopt},
                      refused);
    EXPECT_FALSE(refused->wait().first);
    EXPECT_EQ(tally().opp, 4u);
}

// ---- the capability card ------------------------------------------------

TEST_F(MeetingCommandBodies, TheCardTellsWhatTheMinutesModelNeeds) {
    const fs::path model = polish::model::dizudiv_model_path(tmp.path(), sm::kMinutesModelFile);
    const fs::path server = tmp.path() / "llama-server";
    std::ofstream(server) << "#!/bin/sh\n";
    ctx.app.llama_server = [server] { return std::optional<fs::path>(server); };
    managers::model::ModelInfo small;
    small.id = "nb-whisper-small-q5_0";
    small.size_mb = 181;
    struct Case {
        const char* name;
        bool model_file, server, small_known, small_downloaded, downloading;
        bool modell, laster;
        // On a fresh machine this is the minutes model plus 181 MiB of speech model: 5,075,824,832
        // + 189,792,256 = 5,265,617,088. If the speech model is on disk or unknown, only the first
        // part counts. During a download the number comes from the download hook instead.
        std::uint64_t bytes;
    } cases[] = {
        {"fresh machine", false, true, true, false, false, false, false, 5'075'824'832ULL + 181ULL * 1'048'576ULL},
        {"speech model here", false, true, true, true, false, false, false, 5'075'824'832ULL},
        {"no model manager", false, true, false, false, false, false, false, 5'075'824'832ULL},
        {"model without server", true, false, true, false, false, false, false, 0},
        {"model and server", true, true, true, false, false, true, false, 0},
        {"downloading", true, true, true, false, true, false, true, 4'000'000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is shared by the cases, so a file from an earlier one has to go first.
        fs::remove(model);
        if (c.model_file) {
            fs::create_directories(model.parent_path());
            std::ofstream(model) << "gguf";
        }
        ctx.app.llama_server = [server, on = c.server] { return on ? std::optional<fs::path>(server) : std::nullopt; };
        ctx.hooks.model_info = [&](std::string_view) -> std::optional<managers::model::ModelInfo> {
            // Stands for a model manager that does not know the model; its size is then left out
            // of the sum.
            if (!c.small_known) return std::nullopt;
            auto m = small;
            m.is_downloaded = c.small_downloaded;
            return m;
        };
        ctx.hooks.minutes_download = [&] { return std::pair<bool, std::uint64_t>(c.downloading, 4'000'000ULL); };
        ctx.hooks.sysaudio_supported = [] { return 0; };
        const auto info = sm::build_mote_info(ctx);
        EXPECT_EQ(info.modell, c.modell);
        EXPECT_EQ(info.modell_laster, c.laster);
        EXPECT_EQ(info.modell_bytes, c.bytes);
        EXPECT_FALSE(info.systemlyd);
        EXPECT_FALSE(info.referat_claude || info.claude_nokkel || info.claude_tillatt || info.sky);
    }
    app.settings = [] {
        sm::MoteStartSettings s;
        s.behold_lyd = true;
        return s;
    };
    // ctx.app is a copy from SetUp, so the new settings have to be handed over as well.
    ctx.app.settings = app.settings;
    ctx.hooks.sysaudio_supported = [] { return 1; };
    auto a = run("sorvi_mote_info");
    ASSERT_TRUE(a);
    // The ordered parser keeps the keys as they were written; the plain one would sort them, and
    // the check of the order below would say nothing.
    auto j = nlohmann::ordered_json::parse(a->text);
    EXPECT_TRUE(j["systemlyd"]);
    EXPECT_TRUE(j["behold_lyd"]);
    EXPECT_FALSE(j["andre_talere"]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"systemlyd", "modell", "behold_lyd", "referat_claude", "andre_talere",
                                              "claude_nokkel", "claude_tillatt", "modell_bytes", "modell_laster", "sky",
                                              "talermodeller"}));
}

// The card tells whether the speaker models are on disk, whole.
TEST_F(MeetingCommandBodies, TheCardTellsWhetherTheSpeakerModelsAreOnDisk) {
    namespace ts = sorvi::mote::talerskille;
    // The table is process-wide, so it is kept here and put back at the end. The checks in between
    // do not leave the test when they fail, so the restore is still reached.
    const auto table = ts::model_table();
    // The sizes are 3 and 4 bytes, to match "abc" and "abcd". With "ab" the second file exists but
    // has 2 of its 4 bytes, and the models count as missing.
    ts::set_model_table({{"vad.onnx", "", "", 3, "r/vad"}, {"embedding.onnx", "", "", 4, "r/embedding"}});
    const fs::path folder = tmp.path() / "models" / "talerskille";
    fs::create_directories(folder);
    const struct {
        const char* name;
        std::string vad, embedding;  // the files' bytes; "-": no file
        bool present;
    } cases[] = {
        {"none", "-", "-", false},
        {"one", "abc", "-", false},
        {"one cut short", "abc", "ab", false},
        {"both", "abc", "abcd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [file, bytes] : {std::pair{"vad.onnx", c.vad}, std::pair{"embedding.onnx", c.embedding}}) {
            fs::remove(folder / file);
            if (bytes != "-") std::ofstream(folder / file) << bytes;
        }
        EXPECT_EQ(sm::build_mote_info(ctx).talermodeller, c.present);
    }
    ts::set_model_table(table);
}

}  // namespace

namespace {

// The cases build on each other, for the file gathers the names. Runs of whitespace become one
// space and the ends are trimmed, 70 characters are cut to 60, and a blank name removes the
// speaker's entry. A speaker is deg, andre, or andre- with digits: 12 passes, while 1234, no
// digits, a letter and a capital D are refused.
TEST_F(MeetingCommandBodies, SpeakerNamesAreTidiedAndOnlyKnownSpeakersNamed) {
    put(meeting("aaaaaaaaaa"));
    const fs::path names = dir("aaaaaaaaaa") / "talernavn.json";
    struct Case {
        const char* taler;
        std::string navn;
        const char* error;  // null: accepted
        std::string file;   // the names file afterwards
    };
    const std::string seventy(70, 'x');
    const Case cases[] = {
        {"deg", "  Kari \t Nordmann\n", nullptr, R"({"deg":"Kari Nordmann"})"},
        {"andre-12", "Ola", nullptr, R"({"andre-12":"Ola","deg":"Kari Nordmann"})"},
        {"andre", seventy, nullptr, R"({"andre":")" + std::string(60, 'x') + R"(","andre-12":"Ola","deg":"Kari Nordmann"})"},
        {"andre", "   ", nullptr, R"({"andre-12":"Ola","deg":"Kari Nordmann"})"},
        {"andre-1234", "Per", "ukjent taler", ""},
        {"andre-", "Per", "ukjent taler", ""},
        {"andre-1a", "Per", "ukjent taler", ""},
        {"Deg", "Per", "ukjent taler", ""},
    };
    // What the last accepted name left in the file; a refused one must leave exactly the same.
    std::string last;
    for (const Case& c : cases) {
        auto a = run("sorvi_mote_taler_navn", {{"id", "aaaaaaaaaa"}, {"taler", c.taler}, {"navn", c.navn}});
        if (c.error) {
            ASSERT_FALSE(a) << c.taler;
            EXPECT_EQ(a.error(), c.error) << c.taler;
            EXPECT_EQ(read(names), last) << c.taler;
        } else {
            ASSERT_TRUE(a) << c.taler;
            EXPECT_EQ(a->text, "null");
            last = c.file;
            EXPECT_EQ(read(names), last) << c.taler;
            // The names are personal, so only the user who owns the file may read or write it.
            EXPECT_EQ(fs::status(names).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // A name of 60 characters counts characters, not bytes.
    ASSERT_TRUE(run("sorvi_mote_taler_navn", {{"id", "aaaaaaaaaa"}, {"taler", "deg"}, {"navn", std::string(35, 'a') + "\u00e6\u00f8\u00e5" + std::string(30, 'b')}}));
    // 35 letters a, the 3 Norwegian letters and 22 of the 30 letters b make 60 characters but 63
    // bytes. A limit in bytes would keep only 19 of the b's.
    EXPECT_EQ(sm::lagring::read_speaker_names(dir("aaaaaaaaaa")).at("deg"), std::string(35, 'a') + "æøå" + std::string(22, 'b'));
}

// Nobody is signed in at first, so Kari's meeting answers like a missing folder or a path outside
// the root. Only after signing in does the same id get as far as the write.
TEST_F(MeetingCommandBodies, NamingASpeakerOfNoMeetingOrAfterAFailedWriteSaysWhy) {
    put_owned(meeting("aaaaaaaaaa"), "kari");
    auto code = [&](const std::string& id) {
        auto a = run("sorvi_mote_taler_navn", {{"id", id}, {"taler", "deg"}, {"navn", "Kari"}});
        return a ? std::string("ok") : a.error().get<std::string>();
    };
    EXPECT_EQ(code("../../etc"), "fant ikke møtet");
    EXPECT_EQ(code("bbbbbbbbbb"), "fant ikke møtet");  // no such folder
    EXPECT_EQ(code("aaaaaaaaaa"), "fant ikke møtet");  // another owner's
    who = "kari";
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    // Makes the first write fail as if the disk were full.
    faulty->fail(platform::FaultyFileLayer::Step::write, 1, ENOSPC);
    sm::privat::set_file_layer(faulty);
    const std::string failed = code("aaaaaaaaaa");
    // The normal file layer is put back before anything is checked, so the later calls and the
    // tests that follow write to disk as usual.
    sm::privat::set_file_layer(nullptr);
    // A full disk is said as such, for the page to word; no path, no system text.
    EXPECT_EQ(failed, "disken_full");
    // The failed write must not leave an empty or half-written names file, and the next attempt
    // succeeds.
    EXPECT_FALSE(fs::exists(dir("aaaaaaaaaa") / "talernavn.json"));
    EXPECT_EQ(code("aaaaaaaaaa"), "ok");
    ctx.app.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("ingen_mappe")); };
    EXPECT_EQ(code("aaaaaaaaaa"), "ingen_mappe");
}

// The answer is the new state, and it is stored even though nothing is recording; the event is
// left out in that case. The flag is process-wide, and the second call also leaves it unmuted for
// later tests.
TEST_F(MeetingCommandBodies, TheMuteIsStoredWithoutAMeetingAndTheViewIsAskedFor) {
    EXPECT_EQ(run("sorvi_mote_demp", {{"dempet", true}})->text, "true");
    EXPECT_TRUE(sm::demp::MUTED.load());
    EXPECT_EQ(run("sorvi_mote_demp", {{"dempet", false}})->text, "false");
    EXPECT_FALSE(sm::demp::MUTED.load());
    EXPECT_TRUE(events->named("sorvi-mote-demp").empty());

    int shown = 0;
    // The check runs inside the hook because the order can be seen only there; afterwards both the
    // window and the event are in place whichever came first.
    ctx.hooks.show_main_window = [&] {
        EXPECT_TRUE(events->named("sorvi-mote-vis").empty());  // the window first
        ++shown;
    };
    EXPECT_EQ(run("sorvi_mote_vis")->text, "null");
    EXPECT_EQ(shown, 1);
    auto sent = events->named("sorvi-mote-vis");
    // ASSERT, since the next line reads the first element and an empty list must end the test
    // here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].payload.is_null());
}

}  // namespace
