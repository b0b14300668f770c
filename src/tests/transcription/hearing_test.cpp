// The second hearing: the hearing model follows the polish chain, a hearing
// at key-up hands over at most one result through the pending slot, a
// failing window gives no text, a live hearing answers for the dictation,
// and a new dictation empties the slot.
#include <thread>

#include "managers/transcription/hearing/hearing.h"
#include "manager_fixture.h"
#include "scripted_detector.h"

namespace test::transcription {
namespace {

namespace hearing = managers::transcription::hearing;
using namespace std::chrono_literals;
// Sample counts and offsets in these tests are at 16 kHz: 40 * kSecond is 640000 samples, and a
// window's start divided by kSecond gives the whole second it begins in.
constexpr std::size_t kSecond = 16000;

// Sleeps 2 ms between checks, so a condition that stays false costs at least 20 s before the
// caller sees false. The call after the loop still counts a change that came during the final
// sleep.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

class HearingTest : public ManagerTest {
protected:
    // The pending slot is reached through free functions and outlives a fixture, so it is emptied
    // both here and in TearDown. Detectors, settings, the chain callback and the model entry are
    // in place before make().
    void SetUp() override {
        ManagerTest::SetUp();
        hearing::clear_pending_hearing();
        detectors = vad.factory();
        settings.sorvi.engine.pair_marks = false;
        // The flag is read at each call, so a test can switch the chain off and on after make().
        chain_ready = [this] { return chain.load(); };
        models->add(std::string(hearing::kHearingModel));
        // Each window is said as its start second.
        hearing->script = [](const EngineRun& r) { return said("ord" + std::to_string(r.start / kSecond)); };
        make();
    }
    // A count of 1 is the fixture's own pointer, which shows that the threads have let go of the
    // manager. An empty pointer counts 0 and passes too.
    void TearDown() override {
        hearing::clear_pending_hearing();
        // The hearing threads hold the manager and read this fixture's host:
        // they end before it goes.
        EXPECT_TRUE(eventually([this] { return manager.use_count() <= 1; }));
        ManagerTest::TearDown();
    }
    // A failed ASSERT returns from this helper alone: the calling test goes on, with the failure
    // recorded.
    void load_main() {
        ASSERT_TRUE(manager->load_model(kWordsModel));
    }
    // The outer optional is empty when the slot holds no entry or the channel closes without a
    // result. A hearing that answered but has no text is a present result whose text is empty, so
    // tests check the two apart.
    std::optional<polish::HearingResult> take_result() {
        auto entry = polish::take_pending_hearing();
        if (!entry) return std::nullopt;
        return entry->receiver.recv();
    }
    std::atomic<bool> chain{true};
    Detectors vad;
};

TEST_F(HearingTest, TheHearingModelFollowsTheChainAtEveryMainLoad) {
    load_main();
    ASSERT_EQ(hearing->loads().size(), 1u);
    EXPECT_EQ(hearing->loads()[0].path, "/models/nb-whisper-small-q5_0.bin");
    EXPECT_EQ(hearing->loads()[0].backend, words->loads()[0].backend);
    EXPECT_EQ(hearing->loads()[0].device, words->loads()[0].device);
    EXPECT_TRUE(log.has("Loaded second hearing model 'nb-whisper-small-q5_0' on 'Fake CPU' in "));
    load_main();
    EXPECT_EQ(hearing->loads().size(), 1u) << "a loaded hearing model stays";
    // The flag alone changes nothing here: the chain's state is acted on at the main load that
    // follows the unload.
    chain = false;
    ASSERT_TRUE(manager->unload_with_partner());
    load_main();
    EXPECT_FALSE(hearing->loaded_info()) << "the chain is off: the hearing model goes";

    chain = true;
    // A hearing model whose path cannot be had must not stop the main load: load_main() still
    // asserts success, and the log line is the trace left.
    models->fail_path(std::string(hearing::kHearingModel), "Model is currently downloading: nb-whisper-small-q5_0");
    // Without this the load recorded at the start of the test would still be in loads() and the
    // check for an empty list would fail.
    hearing->forget_calls();
    ASSERT_TRUE(manager->unload_with_partner());
    load_main();
    EXPECT_TRUE(hearing->loads().empty());
    EXPECT_TRUE(log.has("Second hearing model 'nb-whisper-small-q5_0' is not available (Model is currently downloading"));
}

TEST_F(HearingTest, WithoutAHearingModelTheAnswerComesAtOnceAndTheModelLoads) {
    manager->spawn_hearing(clock->now(), positioned(kSecond));
    auto r = take_result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, std::nullopt);
    EXPECT_EQ(r->elapsed_ms, 0);
    // A load that must not happen cannot be polled for, so the test gives it a short time to show
    // up.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(hearing->loads().empty()) << "no main model was ever loaded: nothing to follow";

    // A remembered compute choice is enough for the next hearing to start the load, on that same
    // backend. The load runs in the background, hence the polling after the result is taken.
    manager->set_last_compute_choice({taleverk::BackendRequest::Cpu, {}});
    manager->spawn_hearing(clock->now(), positioned(kSecond));
    ASSERT_TRUE(take_result());
    ASSERT_TRUE(eventually([&] { return hearing->loaded_info().has_value(); }));
    EXPECT_EQ(hearing->loads()[0].backend, taleverk::BackendRequest::Cpu);
}

TEST_F(HearingTest, AtMostOneResultPerEntryAndOnlyTheLatestEntry) {
    load_main();
    manager->spawn_hearing(clock->now(), {});
    EXPECT_FALSE(polish::take_pending_hearing()) << "an empty recording starts nothing";
    chain = false;
    manager->spawn_hearing(clock->now(), positioned(kSecond));
    EXPECT_FALSE(polish::take_pending_hearing()) << "the chain is off";
    chain = true;

    // With the engine held at the gate, neither hearing can finish before the slot has been looked
    // at.
    hearing->run_gate.close();
    manager->spawn_hearing(clock->now(), positioned(kSecond));
    manager->spawn_hearing(clock->now(), positioned(3 * kSecond));
    auto entry = polish::take_pending_hearing();
    ASSERT_TRUE(entry);
    // Both recordings would give "Ord0.", since each starts at second 0. The length tells them
    // apart: 48000 samples are 3.0 s, against 1.0 s for the first.
    EXPECT_EQ(entry->audio_s, 3.0) << "the second dictation's entry";
    EXPECT_FALSE(polish::take_pending_hearing());
    hearing->run_gate.open();
    auto r = entry->receiver.recv();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->text);
    EXPECT_EQ(*r->text, "Ord0.");
    EXPECT_FALSE(entry->receiver.recv()) << "one result, then the channel closes";
}

TEST_F(HearingTest, WindowsAreJoinedAndOneFailingWindowGivesNoText) {
    load_main();
    // The 80 s recording is heard in windows starting in seconds 0, 30 and 60. The script names
    // each one, and the joined text comes back with a capital and a full stop.
    vad.speech = speech_with_pauses({{30 * kSecond, 31 * kSecond}, {60 * kSecond, 61 * kSecond}});
    manager->spawn_hearing(clock->now(), positioned(80 * kSecond));
    auto r = take_result();
    ASSERT_TRUE(r && r->text);
    EXPECT_EQ(*r->text, "Ord0 ord30 ord60.");
    EXPECT_TRUE(log.has("Second hearing: 3 window(s), "));

    hearing->script = [](const EngineRun& run) -> std::expected<Transcript, EngineError> {
        // The window at 0 succeeds and the one at 30 s fails. The one at 60 s would succeed if it
        // were run, so a last run at 30 proves that the hearing stopped there. The words already
        // heard are dropped too.
        if (run.start > 0 && run.start < 40 * kSecond) return std::unexpected(EngineError::failed("the worker crashed"));
        return said("ord");
    };
    manager->spawn_hearing(clock->now(), positioned(80 * kSecond));
    r = take_result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, std::nullopt);
    EXPECT_TRUE(log.has("Second hearing decode stopped (the worker crashed)"));
    EXPECT_TRUE(log.has(" ms, failed"));
    EXPECT_EQ(hearing->runs().back().start / kSecond, 30u) << "the window after the failure is not run";
}

TEST_F(HearingTest, ALiveHearingAnswersForTheDictation) {
    load_main();
    const std::vector<float> audio = positioned(40 * kSecond);
    vad.speech = speech_with_pauses({{32 * kSecond, 33 * kSecond}});
    manager->start_stream();
    // Blocks of 0.1 s: 640000 samples make exactly 400. The length must be a multiple of 1600, or
    // the last subspan would reach past the end.
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        manager->audio_feed().push_block(std::span<const float>(audio).subspan(at, 1600));
    manager->spawn_hearing(clock->now(), audio);
    auto r = take_result();
    ASSERT_TRUE(r && r->text);
    EXPECT_EQ(*r->text, "Ord0 ord30.");
    EXPECT_TRUE(log.has("Second hearing (live): 1 window(s) before key-up, 1 after, ")) << "40 s: one window "
                                                                                           "while speaking";
    // The colon matters: the live line reads "Second hearing (live): " and does not match this
    // text.
    EXPECT_FALSE(log.has("Second hearing: ")) << "no separate hearing thread";
    manager->stop_live_stream();

    {
        ScopedEnv off("SORVI_HOERING_LIVE", "0");
        manager->start_stream();
        EXPECT_FALSE(manager->take_hearing_channel());
        manager->stop_live_stream();
    }
    // The setting is compared with one exact value, so look-alikes such as 00 and false leave the
    // live hearing on.
    for (const char* value : {"00", "false", ""}) {
        ScopedEnv on("SORVI_HOERING_LIVE", value);
        // The stream before may still be winding down after its stop; the next one starts when the
        // generation is back at 0.
        EXPECT_TRUE(eventually([&] { return manager->active_stream_generation.load() == 0; }));
        manager->start_stream();
        EXPECT_TRUE(manager->take_hearing_channel()) << "'" << value << "' is not \"0\"";
        manager->stop_live_stream();
    }
}

TEST_F(HearingTest, ALiveHearingWithoutWindowsAnswersNoText) {
    load_main();
    manager->start_stream();
    // No audio was fed and ten samples make no window, yet the entry must still get an answer, or
    // whoever waits on it would see a closed channel.
    manager->spawn_hearing(clock->now(), positioned(10));
    auto entry = polish::take_pending_hearing();
    ASSERT_TRUE(entry);
    auto r = entry->receiver.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, std::nullopt);
    manager->stop_live_stream();
}

TEST_F(HearingTest, ANewDictationEmptiesTheSlot) {
    load_main();
    manager->spawn_hearing(clock->now(), positioned(kSecond));
    // The hearing may still be running at this point. Clearing drops its entry, not its thread,
    // which TearDown waits for.
    hearing::clear_pending_hearing();
    EXPECT_FALSE(polish::take_pending_hearing()) << "an entry belongs only to the dictation that made it";
}

}  // namespace
}  // namespace test::transcription
