// set_sorvi_settings: the merge patch, its errors and its follow-up work.
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/testing/log_capture.h"
#include "settings_support.h"
#include "sorvi/settings/patch_command.h"

using nlohmann::json;
using platform::testing::LogCapture;
namespace ss = sorvi::settings;

namespace {

// Records what the patch code passes on. The test compares passed with dir to see that the folder
// from diagnostics_dir() is what reaches apply_setting.
struct FakeLatency : ss::LatencyLog {
    std::vector<bool> switched;
    std::optional<std::filesystem::path> dir = "/diag";
    std::optional<std::filesystem::path> passed;
    std::optional<std::filesystem::path> diagnostics_dir() override { return dir; }
    void apply_setting(const std::optional<std::filesystem::path>& d, bool on) override {
        passed = d;
        switched.push_back(on);
    }
};

struct FakeOverlay : ss::PillOverlay {
    int applied = 0;
    void apply_pill_settings() override { ++applied; }
};

struct FakeConnection : ss::HistoryConnection {
    // Points into FakeHistory::events, so sweeps and compactions land in one list and their order
    // can be compared. A connection must not outlive the FakeHistory that made it.
    std::vector<std::string>* events;
    explicit FakeConnection(std::vector<std::string>* e) : events(e) {}
    void vacuum_after_clear() override { events->push_back("vacuum"); }
};

struct FakeHistory : ss::HistoryManager {
    std::vector<std::string> events;
    std::optional<std::string> sweep_error, open_error;
    std::expected<void, std::string> cleanup_old_entries() override {
        // Noted before the error return, so a failing sweep still counts as attempted.
        events.push_back("sweep");
        if (sweep_error) return std::unexpected(*sweep_error);
        return {};
    }
    std::expected<std::unique_ptr<ss::HistoryConnection>, std::string> get_connection() override {
        if (open_error) return std::unexpected(*open_error);
        return std::make_unique<FakeConnection>(&events);
    }
};

struct FakeMeetings : ss::MeetingStore {
    std::vector<ss::MoteMeta> meetings;
    std::vector<ss::MoteMeta> updated;
    bool no_folder = false;
    std::expected<std::vector<ss::MoteMeta>, std::string> list_meetings() override {
        if (no_folder) return std::unexpected(std::string("no data folder"));
        return meetings;
    }
    // Only records the call. The meetings list keeps its first statuses, so a later requeue that
    // should not happen would find the same waiting meetings and show up in updated.
    void update_meta(const ss::MoteMeta& m) override { updated.push_back(m); }
};

// Sends patches through a PatchHost built from the fakes. The fixture keeps its own pointer to
// each fake, so a test can script one, read its records, or take it out of the host without losing
// it.
struct Patch : settings_test::SettingsFixture {
    std::shared_ptr<FakeLatency> latency = std::make_shared<FakeLatency>();
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<FakeMeetings> meetings = std::make_shared<FakeMeetings>();
    std::vector<std::uint8_t> thresholds;
    std::vector<std::string> tasks;  // which runner each task went to
    ss::PatchHost host;

    void SetUp() override {
        // A plain pointer into the base fixture's run; host is a member of the derived class and
        // is destroyed first.
        host.settings = &run->host;
        host.latency = latency;
        host.overlay = overlay;
        host.history = history;
        host.meetings = meetings;
        host.set_log_threshold = [this](std::uint8_t t) { thresholds.push_back(t); };
        // Both runners note their name and then run the task on the spot, so follow-up work is
        // finished when send() returns and the tests need no waiting.
        host.run_blocking = [this](ss::Task t) { tasks.push_back("blocking"); t(); };
        host.run_thread = [this](ss::Task t) { tasks.push_back("thread"); t(); };
        settings::get_settings(run->host);  // first start
    }
    json stored_sorvi() { return run->stored()["sorvi"]; }
    std::expected<std::string, std::string> send(std::string_view text) {
        return ss::set_sorvi_settings_text(host, text);
    }
    // Applies a patch that must succeed.
    json ok(std::string_view text) {
        // A refused patch fails the test but does not stop it: the caller then gets a null json,
        // and its own checks on the answer fail too.
        auto r = send(text);
        EXPECT_TRUE(r) << text << ": " << r.error();
        return r ? json::parse(*r) : json();
    }
};

TEST_F(Patch, TheTable) {
    const std::string kShape = "invalid sorvi settings patch at line 0 column 0";
    const std::string kNotObject = "sorvi settings patch must be a JSON object";
    struct Case {
        const char* patch;
        const char* pointer;   // where the result is checked, for a success
        json value;            // the value expected there
        std::string error;     // the error, for a failure
    };
    // Taken from a default-constructed record, so the rows that expect the defaults follow the
    // struct instead of a second copy written out here.
    const json defaults = json(strict_json::to_value(ss::SorviSettings{}));
    // The processing_mode rows succeed whatever they send, since an unknown mode reads as "local";
    // an unknown model_choice or default_style is refused. 4294967296 is one above the largest
    // 32-bit unsigned value, and 1.5 and -1 fail for whole-number fields.
    const Case cases[] = {
        {R"({})", "", defaults, ""},
        {R"({"engine":{"model_choice":"fast","tier":"small"}})", "/engine",
         {{"model_choice", "fast"},
          {"tier", "small"},
          {"speed_test_p50_ms", nullptr},
          {"pair_marks", true},
          {"model_file_host", nullptr}},
         ""},
        {R"({"text":{"per_category":{"chat":{"style":"uformell"}}}})", "/text/per_category/chat",
         {{"level", nullptr}, {"style", "uformell"}, {"small_numbers_as_words", nullptr}}, ""},
        {R"({"polish":{"chain":"stykkevis","budget_ms":900}})", "/polish",
         {{"enabled", nullptr}, {"budget_ms", 900}, {"chain", "stykkevis"}}, ""},
        {R"({"processing_mode":{"Eea":{"region":"no"}}})", "/processing_mode", "local", ""},
        {R"({"processing_mode":"eea"})", "/processing_mode", "local", ""},
        {R"({"made_up":1,"engine":{"made_up":2}})", "", defaults, ""},
        {R"({"diag":{"consent_date":"2026-12-01"}})", "/diag/consent_date", "2026-12-01", ""},
        {R"({"sky":{"adresse":"https://sky.example"}})", "/sky/adresse", "https://sky.example", ""},
        // Wrong shapes and values: the tree's error carries no position.
        {R"({"engine":{"model_choice":"huge"}})", "", nullptr, kShape},
        // The merge drops the null of a one-key object form, leaving {}.
        {R"({"engine":{"model_choice":{"accurate":null}}})", "", nullptr, kShape},
        {R"({"engine":{"model_choice":{"fast":1}}})", "", nullptr, kShape},
        {R"({"engine":{"model_choice":{"fast":null,"auto":null}}})", "", nullptr, kShape},
        {R"({"engine":{"model_choice":{}}})", "", nullptr, kShape},
        {R"({"engine":{"model_choice":3}})", "", nullptr, kShape},
        {R"({"gesture":"x"})", "", nullptr, kShape},
        {R"({"gesture":{"no_speech_cancel_s":-1}})", "", nullptr, kShape},
        {R"({"gesture":{"max_dictation_min":1.5}})", "", nullptr, kShape},
        {R"({"engine":{"speed_test_p50_ms":4294967296}})", "", nullptr, kShape},
        {R"({"polish":{"budget_ms":"600"}})", "", nullptr, kShape},
        {R"({"text":{"default_style":"slang"}})", "", nullptr, kShape},
        {R"({"pille":{"alltid":"ja"}})", "", nullptr, kShape},
        {R"([])", "", nullptr, kNotObject},
        {R"("engine")", "", nullptr, kNotObject},
        {R"(null)", "", nullptr, kNotObject},
        {R"(7)", "", nullptr, kNotObject},
        // Text that is no JSON fails in decoding, with the parser's position.
        {"{\"engine\":}", "", nullptr,
         "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 11"},
        {"{\"engine\":{\n\"tier\": small}}", "", nullptr,
         "syntax error while parsing value - invalid literal; last read: '\"tier\": s' at line 2 column 9"},
        {"{\"gesture\":{", "", nullptr,
         "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // Starts each row from the default record. It has to come before the generation is read,
        // or this write would be counted as the patch's own.
        settings::update_settings(run->host, [](settings::AppSettings& s) { s.sorvi = {}; });
        const json before = stored_sorvi();
        auto store = run->store();
        const auto generation = store->generation();
        auto r = send(c.patch);
        // An empty error text marks a row that must succeed; the failing rows leave pointer and
        // value unused.
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(store->generation(), generation) << "nothing is stored";
            EXPECT_EQ(stored_sorvi(), before);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        json result = json::parse(*r);
        // The empty pointer means the whole document, so rows with "" compare the complete record
        // and the others just the part they name.
        EXPECT_EQ(result.at(json::json_pointer(c.pointer)), c.value);
        EXPECT_EQ(stored_sorvi(), result) << "the result is what is stored";
        // Holds for {} too: a patch that changes no value is still stored and moves the generation
        // on.
        EXPECT_GT(store->generation(), generation) << "the record is written";
        EXPECT_FALSE(result.contains("made_up"));
        EXPECT_FALSE(result["engine"].contains("made_up"));
    }
}

TEST_F(Patch, ResultKeysStandInTheRecordsOrder) {
    auto r = send("{}");
    ASSERT_TRUE(r);
    // Parsed with ordered_json because plain json sorts its keys: "diag" would then come before
    // "engine" and the declared order could not be seen.
    auto o = nlohmann::ordered_json::parse(*r);
    std::vector<std::string> keys;
    for (const auto& [k, _] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "gesture", "text", "privacy", "diag", "processing_mode",
                                              "polish", "mote", "pille", "sky", "vindu"}));
    // The nested rows keep the declared order as well; sorted by name, "annet" would come first.
    EXPECT_EQ(o["text"]["per_category"].begin().key(), "ki_og_terminal");
    // Compares the raw texts, so reading the settings must give exactly the bytes the patch
    // command answered, key order included.
    EXPECT_EQ(*ss::get_sorvi_settings(host), *r);
}

TEST_F(Patch, NullResetsAFieldOrASectionAndLeavesTheRest) {
    ok(R"({"polish":{"enabled":true,"budget_ms":900},"sky":{"paa":true,"adresse":"https://x.example"}})");
    // The merge removes a nulled key and the reread then fills in its default. Here enabled goes
    // back to null while its neighbour budget_ms keeps 900, and a null for sky resets both of its
    // fields.
    json r = ok(R"({"polish":{"enabled":null},"sky":null})");
    EXPECT_EQ(r["polish"], (json{{"enabled", nullptr}, {"budget_ms", 900}, {"chain", nullptr}}));
    EXPECT_EQ(r["sky"], (json{{"paa", nullptr}, {"adresse", nullptr}}));

    ok(R"({"text":{"per_category":{"chat":{"level":"l2","style":"formell"},"epost":{"style":"noytral"}}}})");
    // Names only the style of chat, so the level l2 beside it and the whole epost row from the
    // patch before must come through the merge.
    r = ok(R"({"text":{"per_category":{"chat":{"style":"uformell"}}}})");
    EXPECT_EQ(r["text"]["per_category"]["chat"]["level"], "l2");
    EXPECT_EQ(r["text"]["per_category"]["chat"]["style"], "uformell");
    EXPECT_EQ(r["text"]["per_category"]["epost"]["style"], "noytral");
    // No patch here touches this row, so false is its default; the same field in chat starts as
    // null.
    EXPECT_EQ(r["text"]["per_category"]["ki_og_terminal"]["small_numbers_as_words"], false);
}

TEST_F(Patch, ChangingAlltidMarksItChosenAndRefreshesThePill) {
    // alltid goes from its default true to false, which counts as the user's choice: valgt ends up
    // true even though the same patch sends false for it.
    json r = ok(R"({"pille":{"alltid":false,"valgt":false}})");
    EXPECT_EQ(r["pille"], (json{{"alltid", false}, {"valgt", true}, {"hoyre", false}}));
    EXPECT_EQ(stored_sorvi()["pille"]["valgt"], true);
    EXPECT_EQ(overlay->applied, 1);

    ok(R"({"pille":{"alltid":false}})");  // no change
    EXPECT_EQ(overlay->applied, 1);
    // The refresh is not tied to alltid: moving hoyre from false to true applies the pill settings
    // again and takes the count from 1 to 2.
    ok(R"({"pille":{"hoyre":true}})");
    EXPECT_EQ(overlay->applied, 2);
}

TEST_F(Patch, SaveLatencySwitchesTheLogAndTheThreshold) {
    using settings::LogLevel;
    // The threshold depends on the stored log level as well as the switch, so the level is fixed
    // first; Debug gives 4 with the log on and 2 with it off.
    settings::update_settings(run->host, [](settings::AppSettings& s) { s.log_level = LogLevel::Debug; });
    ok(R"({"diag":{"save_latency":true}})");
    ok(R"({"diag":{"save_latency":true}})");  // unchanged: nothing
    ok(R"({"diag":{"save_latency":false}})");
    // Three patches give two switches, because the follow-up compares old and new values and the
    // repeated true is no change.
    EXPECT_EQ(latency->switched, (std::vector<bool>{true, false}));
    EXPECT_EQ(latency->passed, latency->dir);
    EXPECT_EQ(thresholds, (std::vector<std::uint8_t>{4, 2}));

    struct Case {
        LogLevel level;
        std::uint8_t on, off;
    };
    // With the switch off the threshold is the level's own number, capped at 2: Trace drops from 5
    // to 2 and Info from 3 to 2, while Error stays at 1 and is not raised.
    for (auto c : {Case{LogLevel::Trace, 5, 2}, Case{LogLevel::Debug, 4, 2}, Case{LogLevel::Info, 3, 2},
                   Case{LogLevel::Warn, 2, 2}, Case{LogLevel::Error, 1, 1}}) {
        EXPECT_EQ(ss::log_threshold(c.level, true), c.on);
        EXPECT_EQ(ss::log_threshold(c.level, false), c.off);
    }
}

TEST_F(Patch, RetentionChangesSweepAndDontKeepCompacts) {
    // Sets a known starting point. The records are cleared afterwards so that any work from this
    // patch is not counted with the next one.
    ok(R"({"privacy":{"history_retention":"days30"}})");
    history->events.clear();
    tasks.clear();
    ok(R"({"privacy":{"history_retention":"dont_keep"}})");
    // The order matters: the sweep deletes the entries first, and the compaction can then reclaim
    // their space.
    EXPECT_EQ(history->events, (std::vector<std::string>{"sweep", "vacuum"}));
    // A single task goes out for this change, and to the blocking runner, not to a thread of its
    // own.
    EXPECT_EQ(tasks, (std::vector<std::string>{"blocking"}));

    history->events.clear();
    ok(R"({"privacy":{"history_retention":"days30"}})");
    ok(R"({"privacy":{"audio_retention":"days3"}})");
    ok(R"({"privacy":{"learn_from_corrections":true}})");
    // Two sweeps from three patches: the history and the audio retention each cause one,
    // learn_from_corrections causes none. Neither retention value is dont_keep, so nothing is
    // compacted.
    EXPECT_EQ(history->events, (std::vector<std::string>{"sweep", "sweep"}));
}

TEST_F(Patch, FollowUpFailuresOnlyLog) {
    LogCapture logs;
    // Both steps are set to fail, and both log lines are expected below: a failed sweep does not
    // keep the compaction from being tried.
    history->sweep_error = "disk I/O error";
    history->open_error = "database is locked";
    // The answer is still a success, since the settings are stored whether or not the follow-up
    // work goes well.
    json r = ok(R"({"privacy":{"history_retention":"dont_keep"}})");
    EXPECT_EQ(r["privacy"]["history_retention"], "dont_keep");
    EXPECT_EQ(stored_sorvi()["privacy"]["history_retention"], "dont_keep");
    // Level and target are checked only on a matching line, so these flags are what makes a
    // missing line fail the test.
    bool sweep = false, open = false;
    for (const auto& rec : logs.all()) {
        if (rec.text == "History retention clean-up failed: disk I/O error") {
            sweep = true;
            EXPECT_EQ(rec.level, platform::log::Level::error);
            EXPECT_EQ(rec.target, "orvik_app_lib::sorvi::settings");
        }
        if (rec.text == "Could not open history to compact it: database is locked") {
            open = true;
            EXPECT_EQ(rec.level, platform::log::Level::warn);
            EXPECT_EQ(rec.target, "orvik_app_lib::managers::history");
        }
    }
    EXPECT_TRUE(sweep);
    EXPECT_TRUE(open);

    host.history = nullptr;  // not started yet: no sweep, still stored
    EXPECT_EQ(ok(R"({"privacy":{"history_retention":"hours24"}})")["privacy"]["history_retention"], "hours24");
}

TEST_F(Patch, SwitchingSkyOffRequeuesMeetingsWaitingForTheCloud) {
    using ss::MoteStatus;
    using ss::Vei;
    // One meeting for each combination that matters: "a" and "b" wait with Sky in one of the two
    // fields, "c" waits with neither, and "d" has Sky in both but is not waiting. Only "a" and "b"
    // may be requeued.
    meetings->meetings = {
        {"a", MoteStatus::Venter, Vei::Sky, Vei::Lokal},
        {"b", MoteStatus::Venter, Vei::Lokal, Vei::Sky},
        {"c", MoteStatus::Venter, Vei::Lokal, Vei::Lokal},
        {"d", MoteStatus::Other, Vei::Sky, Vei::Sky},
    };
    ok(R"({"sky":{"paa":false}})");  // null -> false
    ASSERT_EQ(meetings->updated.size(), 2u);
    // Only the status moves to IKo; both Vei values stay as they were, Sky included.
    EXPECT_EQ(meetings->updated[0], (ss::MoteMeta{"a", MoteStatus::IKo, Vei::Sky, Vei::Lokal}));
    EXPECT_EQ(meetings->updated[1].id, "b");
    EXPECT_EQ(meetings->updated[1].status, MoteStatus::IKo);
    EXPECT_EQ(tasks, (std::vector<std::string>{"thread"}));

    // None of the next three patches may requeue: the first changes nothing, the second switches
    // on, and the third goes to null, which is not the same as off.
    meetings->updated.clear();
    ok(R"({"sky":{"paa":false}})");  // false -> false
    ok(R"({"sky":{"paa":true}})");
    ok(R"({"sky":{"paa":null}})");   // true -> null
    EXPECT_TRUE(meetings->updated.empty());
    // Switches on again so that the false below is a real change, and only the missing folder can
    // explain why nothing is updated.
    ok(R"({"sky":{"paa":true}})");
    meetings->no_folder = true;
    ok(R"({"sky":{"paa":false}})");  // true -> false without a data folder: no effect
    EXPECT_TRUE(meetings->updated.empty());
}

}  // namespace
