// The polish state line, the page's status record, the prewarm and the
// background download's decision.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/testing/log_capture.h"
#include "polish_env.h"
#include "scripted_server.h"
#include "sorvi/polish/tilstand/tilstand.h"

namespace {

using namespace polish::tilstand;
using namespace polish_test;
using polish::sidecar::Phase;
using sorvi::settings::Chain;
using sorvi::settings::PolishSettings;
using nlohmann::json;

// Each case changes a copy of a set of facts that gives "on", and the cases with two obstacles fix
// the order of the checks: a refusal in the settings comes before low memory, low memory before a
// missing server, a missing server before a missing model, and a running download before "not
// downloaded".
TEST(PolishStateLine, FirstMatchWins) {
    // The values are given by position, so a member added to or moved in Facts shifts their
    // meaning here. The enabled choice is left unset, which makes the 12 GB default decide: 16 GB
    // gives "on", 8 GB gives "off", and an explicit true overrides 8 GB.
    const Facts on{true, 16, true, true, false, true, std::nullopt, Phase::Ready};
    struct Case {
        std::function<void(Facts&)> change;
        const char* line;
    };
    const Case cases[] = {
        {[](Facts&) {}, "on: stykkevis, warm"},
        {[](Facts& f) { f.phase = Phase::Starting; }, "on: stykkevis, starting"},
        {[](Facts& f) { f.phase = Phase::Stopped; f.stykkevis = false; }, "on: helhet, cold, starts at the next dictation"},
        {[](Facts& f) { f.phase = Phase::Failed; }, "on: stykkevis, the server failed to start"},
        {[](Facts& f) { f.enabled = false; f.memory_gb = 8; }, "off: turned off in the settings"},
        {[](Facts& f) { f.memory_gb = 8; f.server_present = false; }, "off: 8 GB RAM, on by default from 12 GB"},
        {[](Facts& f) { f.memory_gb = 8; f.enabled = true; }, "on: stykkevis, warm"},
        {[](Facts& f) { f.memory_gb = 8; f.memory_known = false; }, "on: stykkevis, warm"},
        {[](Facts& f) { f.server_present = false; f.model_on_disk = false; }, "off: no llama-server next to the app"},
        {[](Facts& f) { f.model_on_disk = false; f.downloading = true; f.stykkevis = false; },
         "off: the helhet model is downloading"},
        {[](Facts& f) { f.model_on_disk = false; }, "off: the stykkevis model is not downloaded"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one case's change from leaking into the next.
        Facts f = on;
        c.change(f);
        EXPECT_EQ(state_line(f), c.line);
    }
}

// Installs the default environment before each test. Tests that then replace the memory, server
// path or free space install it again before they ask for a status.
class PolishStatus : public ::testing::Test {
protected:
    void SetUp() override { env.install(); }
    PolishEnv env;
};

// The same line twice in a row is logged once, and a different line is logged again. With 8 GB and
// no choice made, memory is the reason. Turning polish on passes that check and stops at the next
// one, the missing server.
TEST_F(PolishStatus, TheLineIsLoggedWhenItChanges) {
    platform::testing::LogCapture logs;
    env.memory = 8;
    env.install();
    status(PolishSettings{});
    status(PolishSettings{});
    EXPECT_EQ(logs.count("dizudiv off: 8 GB RAM, on by default from 12 GB"), 1);
    PolishSettings on;
    on.enabled = true;
    status(on);
    status(on);
    EXPECT_EQ(logs.count("dizudiv off: no llama-server next to the app"), 1);
    // The call takes no settings, so the local `on` above is not handed to it.
    EXPECT_EQ(dizudiv_status().enabled, false);
}

TEST_F(PolishStatus, TheStatusRecord) {
    env.server_exe = "/usr/bin/true";
    env.hearing = polish::HearingModelInfo{466, false, false};
    PolishSettings helhet;
    helhet.chain = Chain::Helhet;
    env.set_polish(helhet);
    env.install();
    // The hearing model's 466 is counted in units of 1,048,576 bytes: 488,636,416 bytes on top of
    // 5,075,824,832 gives the 5,564,461,248 expected in the JSON below. Polish counts as enabled
    // here although its model is not on disk.
    DizudivStatus want{true, false, 5'075'824'832 + 466ull * 1'048'576, false, 0, true, "stopped", "helhet"};
    EXPECT_EQ(dizudiv_status(), want);
    EXPECT_EQ(to_json(dizudiv_status()).dump(),
              R"({"enabled":true,"model_downloaded":false,"model_bytes":5564461248,"downloading":false,)"
              R"("downloaded_bytes":0,"server_available":true,"server":"stopped","chain":"helhet","failure":null})");
    // Changed without another install, and the next status still sees it: a hearing model that is
    // already downloaded no longer adds to the bytes to fetch.
    env.hearing->downloaded = true;
    EXPECT_EQ(dizudiv_status().model_bytes, 5'075'824'832u);

    env.set_polish(PolishSettings{});
    const auto file = polish::model::dizudiv_model_path(env.data.path(), polish::model::models().stykkevis.file);
    std::filesystem::create_directories(file.parent_path());
    // One byte is enough for model_downloaded to become true, so the status does not compare the
    // file with the expected size. The temporary stream closes at the end of the statement, before
    // the status is read.
    std::ofstream(file) << "x";
    want = {true, true, 1'280'835'840, false, 0, true, "stopped", "stykkevis"};
    EXPECT_EQ(dizudiv_status(), want);
}

TEST_F(PolishStatus, PrewarmStartsTheConfiguredChainsServer) {
    polish::sidecar::SidecarOptions o;
    o.temp_dir = env.data.path();
    polish::sidecar::Sidecar sc(std::move(o));
    env.sidecar = &sc;
    env.server_exe = VOKRA_FAKE_LLAMA_SERVER;
    env.install();
    const auto file = polish::model::dizudiv_model_path(env.data.path(), polish::model::models().stykkevis.file);
    std::filesystem::create_directories(file.parent_path());
    // The scripted server shares the folder and file name of the stykkevis model, which is how its
    // recorded events are tied to the process that prewarm starts.
    ScriptedServer fake(file.parent_path(), json::object(), file.filename().string());

    PolishSettings off;
    off.enabled = false;
    env.set_polish(off);
    prewarm();
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    env.set_polish(PolishSettings{});
    prewarm();
    ASSERT_TRUE(sc.wait_ready(std::chrono::seconds(10)));
    EXPECT_EQ(state_line(facts(PolishSettings{})), "on: stykkevis, warm");
    const auto starts = fake.events("start");
    // Exactly one start shows that the prewarm with polish off launched nothing. The assertion
    // also protects the index into `starts` below.
    ASSERT_EQ(starts.size(), 1u);
    const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv.begin(), argv.end(), file.string()), argv.end());
    // Stops the server while `fake` still exists: `fake` is declared after `sc` and is therefore
    // destroyed before it.
    sc.stop();
}

// Every case ends in a refusal, so nothing is fetched. The rows run from the user's choice through
// the server to the disk space, and each has the earlier conditions met so that its own reason is
// the one logged.
TEST_F(PolishStatus, TheBackgroundDownloadsDecision) {
    auto clock = std::make_shared<platform::ManualClock>();
    const auto saved = platform::default_clock();
    platform::set_default_clock(clock);
    struct Case {
        std::optional<bool> enabled;
        std::uint32_t memory;
        bool server;
        std::optional<std::uint64_t> free;
        const char* reason;
    };
    // An explicit true with 8 GB gets past the memory default and is refused for the missing
    // server instead. Unknown free space is a refusal too and is not taken as enough.
    const Case cases[] = {
        {std::nullopt, 8, true, 100'000'000'000, "the dizudiv is off for this Mac"},
        // On by default, but nobody asked for its model: nothing is fetched.
        {std::nullopt, 32, true, 100'000'000'000, "polish has not been turned on"},
        {false, 32, true, 100'000'000'000, "the dizudiv is off for this Mac"},
        {true, 8, false, 100'000'000'000, "no llama-server next to the app"},
        {true, 32, true, std::nullopt, "free disk space unknown"},
        {true, 32, true, 9'500'000'000, "9 GB free, needs 10 GB"},
    };
    env.hearing = polish::HearingModelInfo{466, false, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        platform::testing::LogCapture logs;
        PolishSettings s;
        s.enabled = c.enabled;
        s.chain = Chain::Helhet;
        env.set_polish(s);
        env.memory = c.memory;
        env.server_exe = c.server ? std::optional<std::filesystem::path>("/usr/bin/true") : std::nullopt;
        env.free_bytes = c.free;
        env.install();
        std::atomic<bool> done{false};
        // The decision runs on its own thread because this one has to pump the manual clock until
        // `done` is set.
        std::thread t([&] {
            run_background_download();
            done = true;
        });
        // An EXPECT and not an ASSERT: leaving the function here would destroy a thread that has
        // not been joined, which ends the whole program.
        EXPECT_TRUE(pump(*clock, [&] { return done.load(); }, std::chrono::seconds(45)));
        t.join();
        EXPECT_TRUE(logs.has(std::string("dizudiv: no background download (") + c.reason + ")"));
        EXPECT_FALSE(logs.has("background download of"));
    }
    // The default clock outlives this test, so later tests would otherwise run on the manual one.
    platform::set_default_clock(saved);
}

}  // namespace
