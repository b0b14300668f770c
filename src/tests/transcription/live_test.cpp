// Live transcription while the user speaks: native streaming through a real
// worker on the streaming stand-in, the stream update handler (language from
// the text, script conversion, the performance line), pieces and chunks
// against the batch path, and the worker's guards.
#include <thread>

#include "managers/transcription/live/live.h"
#include "manager_fixture.h"
#include "platform/testing/temp_dir.h"
#include "scripted_detector.h"
#include "stream_arch.h"

namespace test::transcription {
namespace {

namespace live = managers::transcription::live;
namespace fx = tvk::fixtures;
using namespace std::chrono_literals;
// One second of audio in samples, at 16 kHz. Lengths below are multiples of it, so 50 * kSecond is
// 800000 samples.
constexpr std::size_t kSecond = 16000;

// Waits (real time, bounded, in steps of 2 ms) until the condition holds.
bool eventually(const std::function<bool()>& done) {
    // 10000 steps of 2 ms give the condition at least 20 s before the test fails. It is asked once
    // more after the last sleep, so a change during that sleep still counts.
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Answers each question with the same preset language and remembers the texts it was asked about,
// so a test can check both whether detection ran and what it was given.
class FakeIdentifier final : public audio_toolkit::text::LanguageIdentifier {
public:
    std::optional<std::string> answer;
    // Mutable because identify is const in the interface, yet each call has to be recorded.
    mutable std::vector<std::string> asked;
    std::optional<std::string> identify(std::string_view text, const std::vector<std::string>&) const override {
        asked.emplace_back(text);
        return answer;
    }
};

// Cuts the audio into blocks the way a recorder would deliver it. The last block holds the rest:
// 10000 samples in blocks of 4800 give 4800, 4800 and 400. `block` must be above 0, or the loop
// would never move on.
void push_in_blocks(AudioFeed& feed, const std::vector<float>& audio, std::size_t block) {
    for (std::size_t at = 0; at < audio.size(); at += block)
        feed.push_block(std::span<const float>(audio).subspan(at, std::min(block, audio.size() - at)));
}

// ---- native streaming through the real worker ------------------------------

class LiveStreamingTest : public ManagerTest {
protected:
    // Unlike the tests on scripted engines, this one starts a real worker process and has it load
    // a small model file. The variable is set before the engine starts, so that the worker is
    // launched with it.
    void SetUp() override {
        ManagerTest::SetUp();
        ::setenv("VOKRA_TEST_WORKER", "real", 1);
        const std::string path = fx::stream_model().write((dir.path() / "stream.gguf").string());
        models->add("tvk-stream");
        models->set_path("tvk-stream", path);
        settings.selected_model = "tvk-stream";
        // No punctuation model is wanted here; the text is compared with what the streaming model
        // alone produces.
        settings.sorvi.engine.pair_marks = false;
        // Put in place before make(), which builds the manager on the engines the fixture holds at
        // that time.
        real_words = SupervisorEngine::start();
        make();
        ASSERT_TRUE(manager->load_model("tvk-stream"));
    }
    // The fixture is taken down before the variable is removed, so the setting holds for as long
    // as the manager and its worker may still be using it.
    void TearDown() override {
        ManagerTest::TearDown();
        ::unsetenv("VOKRA_TEST_WORKER");
    }
    platform::testing::TempDir dir;
    fx::ScopedStreamArch arch;
};

// Checks the whole path of one recording: start, blocks, live events, finish, and the slot being
// released for the next one.
TEST_F(LiveStreamingTest, LiveTextWhileSpeakingAndTheOfflineTextAtFinish) {
    const std::vector<int> said = {1, 2, 0, 3, 5, 7, 0, 8};
    const std::vector<float> audio = fx::spoken(said);
    manager->start_stream();
    // The stream is opened on a worker thread after start_stream has returned, so the test waits
    // before it feeds audio and reads the log.
    ASSERT_TRUE(eventually([&] { return manager->stream_ready.load(); }));
    EXPECT_TRUE(log.has("Live streaming transcription started (model 'tvk-stream', backend '"));
    push_in_blocks(manager->audio_feed(), audio, 4800);
    auto outcome = manager->finish_live_stream(audio.size());
    ASSERT_TRUE(outcome);
    auto* done = std::get_if<LiveOutcome::Transcribed>(&outcome->value);
    ASSERT_TRUE(done);
    // The final text must equal what the model gives for the whole recording at once, and not
    // merely the live pieces joined together.
    EXPECT_EQ(done->raw.text, fx::offline_text(said));
    EXPECT_TRUE(done->raw.boundaries.empty());

    const auto updates = events.payloads("stream-text-event");
    // The division rounds up, because a shorter last block also gives an event: 10000 samples
    // would make (10000 + 4799) / 4800 = 3.
    ASSERT_EQ(updates.size(), (audio.size() + 4799) / 4800) << "one event per fed block";
    bool saw_tentative = false;
    std::string committed;
    for (const auto& u : updates) {
        const auto e = u.get<live::StreamTextEvent>();
        // Committed text is a promise to the reader: a later update may add to it but not change
        // it. Text that may still change belongs in the tentative part.
        EXPECT_TRUE(e.committed.starts_with(committed)) << "the committed text only grows";
        committed = e.committed;
        saw_tentative |= !e.tentative.empty();
    }
    // Without this the test would also pass if each update were committed at once and nothing
    // tentative were ever shown.
    EXPECT_TRUE(saw_tentative);
    EXPECT_TRUE(log.has("Live preview finalized in "));
    // Generation 0 means that no worker holds the stream. It is waited for, since the answer can
    // arrive before the worker has let go of its slot.
    EXPECT_TRUE(eventually([&] { return manager->active_stream_generation.load() == 0; }));
    EXPECT_FALSE(manager->stream_ready.load());

    // The slot is free again: a new recording streams too, and an abort
    // ends it without an answer.
    manager->start_stream();
    ASSERT_TRUE(eventually([&] { return manager->stream_ready.load(); }));
    manager->stop_live_stream();
    EXPECT_TRUE(eventually([&] { return manager->active_stream_generation.load() == 0; }));
}

// An empty live result is not taken as the answer. The outcome asks for the batch path instead, so
// speech the stream missed gets a second chance.
TEST_F(LiveStreamingTest, ASilentStreamFallsBackToBatch) {
    manager->start_stream();
    ASSERT_TRUE(eventually([&] { return manager->stream_ready.load(); }));
    const std::vector<float> silence(8 * fx::kBlockSamples, 0.0f);
    push_in_blocks(manager->audio_feed(), silence, 1600);
    auto outcome = manager->finish_live_stream(silence.size());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<LiveOutcome::Batch>(outcome->value));
    EXPECT_TRUE(log.has("Live transcription produced no text; retrying in batch"));
}

// ---- the update handler ------------------------------------------------------

class UpdateHandlerTest : public ::testing::Test {
protected:
    // Builds a handler without a worker or a manager. It holds plain pointers to this fixture's
    // emitter and identifier, so it must not outlive the test. `detect_later` says that the
    // language was not known at the start and may be found from the text.
    live::StreamUpdateHandler handler(settings::ChineseScript script, chinese_script::LanguageKind variant,
                                      bool detect_later) {
        live::StreamUpdateHandler h;
        h.events = &events;
        h.candidates = {"zh", "en"};
        h.stats = std::make_shared<live::LiveStats>();
        h.stats->perf_clock = clock->now();
        h.detect_later = detect_later;
        h.variant = variant;
        h.script = script;
        h.identifier = &identifier;
        h.clock = clock;
        return h;
    }
    // Nullopt makes an update without any text, which differs from an empty committed text. The
    // full text is the committed part followed by the tentative one. The timing numbers are fixed,
    // so tests can tell a sum from a last value.
    static engine_supervisor::LiveUpdate update(std::optional<std::string> committed, std::string tentative = {}) {
        engine_supervisor::LiveUpdate u;
        if (committed) u.text = taleverk::StreamText{*committed + tentative, *committed, tentative};
        u.elapsed = 20ms;
        u.update.revision = 3;
        u.update.input_received_ms = 1200;
        u.update.audio_committed_ms = 900;
        u.update.buffered_ms = 300;
        return u;
    }
    // Reads back all events sent since the emitter was last cleared, oldest first.
    std::vector<live::StreamTextEvent> sent() const {
        std::vector<live::StreamTextEvent> out;
        for (const auto& p : events.payloads("stream-text-event")) out.push_back(p.get<live::StreamTextEvent>());
        return out;
    }
    platform::testing::RecordingEmitter events;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    FakeIdentifier identifier;
    platform::testing::LogCapture log;
    const std::string simplified = "\u8fd9\u662f";   // 这是
    const std::string traditional = "\u9019\u662f";  // 這是
};

// Compute time adds up, 20 ms twice giving 40 ms. The revision and the audio positions are
// replaced by the latest values, so 1200 ms received stays 1200 and does not become 2400.
TEST_F(UpdateHandlerTest, AnUpdateWithoutTextOnlyCounts) {
    auto h = handler(settings::ChineseScript::AsTranscribed, chinese_script::LanguageKind::NotChinese, false);
    live::on_stream_update(h, update(std::nullopt));
    live::on_stream_update(h, update(std::nullopt));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(h.stats->updates_emitted, 0u);
    EXPECT_EQ(h.stats->compute, 40ms);
    EXPECT_EQ(h.stats->revision, 3u);
    EXPECT_EQ(h.stats->input_received_ms, 1200u);
    EXPECT_EQ(h.stats->audio_committed_ms, 900u);
    EXPECT_EQ(h.stats->buffered_ms, 300u);
}

// Conversion needs both a setting that asks for a script and a language variant that is Chinese;
// the first and last rows each lack one of them.
TEST_F(UpdateHandlerTest, ScriptConversion) {
    struct Case {
        const char* name;
        settings::ChineseScript script;
        chinese_script::LanguageKind variant;
        bool converted;
    } cases[] = {
        {"as transcribed", settings::ChineseScript::AsTranscribed, chinese_script::LanguageKind::Mandarin, false},
        {"zh to Taiwan", settings::ChineseScript::TraditionalTw, chinese_script::LanguageKind::Mandarin, true},
        {"yue to Hong Kong", settings::ChineseScript::TraditionalHk, chinese_script::LanguageKind::Cantonese, true},
        {"not Chinese", settings::ChineseScript::TraditionalTw, chinese_script::LanguageKind::NotChinese, false},
    };
    for (const Case& c : cases) {
        events.clear();
        auto h = handler(c.script, c.variant, false);
        // The same text is both committed and tentative, so the check below shows that both parts
        // are converted and not only the first.
        live::on_stream_update(h, update(simplified, simplified));
        ASSERT_EQ(sent().size(), 1u) << c.name;
        const std::string want = c.converted ? traditional : simplified;
        EXPECT_EQ(sent()[0], (live::StreamTextEvent{want, want})) << c.name;
        // The language was settled from the start in these rows, so the identifier must not be
        // asked at all.
        EXPECT_TRUE(identifier.asked.empty()) << c.name;
    }
}

TEST_F(UpdateHandlerTest, TheLanguageFromTheTextFromSixCharacters) {
    identifier.answer = "zh";
    auto h = handler(settings::ChineseScript::TraditionalTw, chinese_script::LanguageKind::NotChinese, true);
    const std::string five = simplified + simplified + "\u4e2d";  // 5 characters
    // Four committed characters and one tentative make five, one too few. They are counted as
    // characters and not as bytes: these five take 15 bytes in UTF-8.
    live::on_stream_update(h, update(simplified + simplified, "\u4e2d"));
    EXPECT_TRUE(identifier.asked.empty()) << "5 characters: no detection";
    EXPECT_EQ(sent().back().committed, simplified + simplified) << "and no conversion";

    // One more tentative character reaches six, so the tentative part counts towards the limit.
    // The conversion applies to this very update and does not wait for the next.
    live::on_stream_update(h, update(simplified + simplified, "\u4e2d\u6587"));
    ASSERT_EQ(identifier.asked.size(), 1u);
    EXPECT_EQ(identifier.asked[0], simplified + simplified + "\u4e2d\u6587") << "committed then tentative";
    EXPECT_EQ(sent().back().committed, traditional + traditional);
    EXPECT_EQ(h.variant, chinese_script::LanguageKind::Mandarin);

    // The identifier would now answer differently, but it is not asked again. Otherwise the script
    // could switch in the middle of a recording.
    identifier.answer = "en";
    live::on_stream_update(h, update(simplified + simplified + simplified));
    EXPECT_EQ(identifier.asked.size(), 1u) << "a stored variant stays for the stream";
    EXPECT_EQ(sent().back().committed, traditional + traditional + traditional);

    // A language that is not Chinese leaves the variant unset; the next
    // update tries again.
    auto other = handler(settings::ChineseScript::Simplified, chinese_script::LanguageKind::NotChinese, true);
    // Each of these is long enough to ask, and since "en" is not stored both do. With the one
    // question from the first handler that makes three.
    live::on_stream_update(other, update("hello there"));
    live::on_stream_update(other, update("hello there again"));
    EXPECT_EQ(identifier.asked.size(), 3u);
    EXPECT_EQ(other.variant, chinese_script::LanguageKind::NotChinese);
}

// The updates span 12 s, so the line is due at 5 s and at 10 s: two lines. The clock was last
// reset at 10 s, which is 2 s before the end. With debug logging off no line is written, but the
// reset must still take place.
TEST_F(UpdateHandlerTest, APerformanceLineAboutEveryFiveSeconds) {
    for (bool debug : {true, false}) {
        // The log level is global to the process, so it is set back at the end of the test for the
        // tests that follow.
        platform::log::set_max_level(debug ? platform::log::Level::debug : platform::log::Level::info);
        log.clear();
        auto h = handler(settings::ChineseScript::AsTranscribed, chinese_script::LanguageKind::NotChinese, false);
        for (int i = 0; i < 120; ++i) {  // 12 s of updates every 100 ms
            clock->advance(100ms);
            live::on_stream_update(h, update("ord"));
        }
        EXPECT_EQ(log.count("Live preview perf: "), debug ? 2 : 0);
        EXPECT_EQ(h.stats->perf_clock, clock->now() - 2s) << "the clock is reset either way";
    }
    platform::log::set_max_level(platform::log::Level::trace);
    // The plain JSON type sorts its keys, which is why "percent" stands before "state". The state
    // is a field beside the percentage and not an object around it.
    EXPECT_EQ(nlohmann::json(live::TranscriptionJob{12, live::TranscriptionJobStatus::running(40)}).dump(),
              R"({"entry_id":12,"status":{"percent":40,"state":"running"}})");
}

// ---- pieces and chunks against the batch path ----------------------------

class LiveDecodingTest : public ManagerTest {
protected:
    // The scripted detectors and the settings are put in place here, before a test calls load(),
    // which creates the manager.
    void SetUp() override {
        ManagerTest::SetUp();
        detectors = vad.factory();
        settings.sorvi.engine.pair_marks = false;
    }
    // Makes a manager with one model loaded whose live abilities the test chooses. The engine's
    // info is set before the load, because the manager learns it from there.
    void load(const std::string& id, bool streaming = false, bool long_form = false) {
        models->add(id);
        settings.selected_model = id;
        words->info = whisper_info({"no", "nb", "en"});
        words->info.capabilities.supports_streaming = streaming;
        words->info.supports_long_form = long_form;
        make();
        ASSERT_TRUE(manager->load_model(id));
        // Forgets what the load did, so a later look at the engine's runs shows only the test's
        // own.
        words->forget_calls();
    }
    // The live outcome of the audio fed in 100 ms blocks, answered for n samples.
    std::optional<LiveOutcome> live_outcome(const std::vector<float>& audio, std::uint64_t n) {
        // The audio is fed without waiting for the worker to be ready, so blocks that arrive early
        // must be kept for it and not lost.
        manager->start_stream();
        push_in_blocks(manager->audio_feed(), audio, 1600);
        return manager->finish_live_stream(n);
    }
    Detectors vad;
};

// The live path must cut and join the audio just as the batch path does, in both modes that decode
// while the user speaks. Otherwise the text would depend on which path answered.
TEST_F(LiveDecodingTest, PiecesAndChunksGiveTheBatchText) {
    struct Case {
        const char* id;
        bool chunking;
        const char* started;
    } cases[] = {
        {"nb-whisper-small-q5_0", false, "Live dictation pieces started (model 'nb-whisper-small-q5_0')"},
        {"whisper-base", true, "Live long-form chunking started (model 'whisper-base')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SetUp();
        // Pauses at 6 to 7 s and at 38 to 39 s in a recording of 50 s give both paths places to
        // cut, one early and one late.
        vad.speech = speech_with_pauses({{6 * kSecond, 7 * kSecond}, {38 * kSecond, 39 * kSecond}});
        set([&](settings::AppSettings& s) { s.long_form_chunking = c.chunking; });
        load(c.id);
        const std::vector<float> audio = positioned(50 * kSecond);
        auto outcome = live_outcome(audio, audio.size());
        ASSERT_TRUE(outcome);
        // Answered, the worker holds no stream: a take started at once gets one.
        EXPECT_EQ(manager->active_stream_generation.load(), 0u);
        auto* done = std::get_if<LiveOutcome::Transcribed>(&outcome->value);
        ASSERT_TRUE(done);
        EXPECT_TRUE(log.has(c.started));
        // The same samples go through the ordinary path on the same manager and model, so a
        // difference can only come from the live decoding.
        auto batch = manager->transcribe(clock->now(), audio);
        ASSERT_TRUE(batch);
        EXPECT_EQ(done->raw.text, batch->raw_text);
        EXPECT_EQ(done->raw.boundaries, batch->boundaries);

        // One sample fewer than the recording: the stop path decodes it.
        auto short_by_one = live_outcome(audio, audio.size() + 1);
        ASSERT_TRUE(short_by_one);
        EXPECT_TRUE(std::holds_alternative<LiveOutcome::Batch>(short_by_one->value));
    }
}

// Shows the order of the choices: streaming comes before pieces, and the prefix "nb-whisper-" is
// enough for pieces even with nothing after it. Other models are chunked only if the setting is on
// and the model cannot handle long audio itself; in the remaining cases there is no live mode.
TEST_F(LiveDecodingTest, TheModesByModel) {
    LoadedInfo info = whisper_info();
    struct Case {
        const char* id;
        bool streaming, long_form, chunking;
        live::LiveMode want;
    } cases[] = {
        {"nb-whisper-x", false, false, false, live::LiveMode::Pieces},
        {"nb-whisper-", false, false, false, live::LiveMode::Pieces},
        {"nb-whisper-x", true, false, false, live::LiveMode::Streaming},
        {"whisper-base", true, false, false, live::LiveMode::Streaming},
        {"whisper-base", false, false, true, live::LiveMode::Chunked},
        {"whisper-base", false, true, true, live::LiveMode::Off},
        {"whisper-base", false, false, false, live::LiveMode::Off},
    };
    for (const Case& c : cases) {
        info.capabilities.supports_streaming = c.streaming;
        info.supports_long_form = c.long_form;
        EXPECT_EQ(live::choose_mode(c.id, info, c.chunking), c.want) << c.id;
    }
}

TEST_F(LiveDecodingTest, NoLiveModeAnswersBatch) {
    set([](settings::AppSettings& s) { s.long_form_chunking = true; });
    // Long-form support rules chunking out although the setting is on, and the model neither
    // streams nor has the prefix for pieces.
    load("whisper-base", false, true);
    // The worker lets the stream go as soon as it finds no live mode; a
    // finish that comes after that finds no worker, which the stop path
    // takes as batch too.
    auto outcome = live_outcome(positioned(kSecond), kSecond);
    if (outcome) { EXPECT_TRUE(std::holds_alternative<LiveOutcome::Batch>(outcome->value)); }
    // The audio must not have been decoded on the way: that work would be thrown away and done
    // again by the batch path.
    EXPECT_TRUE(words->runs().empty());
}

// The info claims streaming, so that mode is chosen, but the scripted engine cannot open a stream.
// The failure must be logged and must not cost the user the recording.
TEST_F(LiveDecodingTest, AScriptedEngineCannotStreamSoTheStopPathDecodes) {
    load("whisper-base", true);
    // As above: a worker that has already let the stream go answers nothing.
    auto outcome = live_outcome(positioned(kSecond), kSecond);
    if (outcome) { EXPECT_TRUE(std::holds_alternative<LiveOutcome::Batch>(outcome->value)); }
    EXPECT_TRUE(eventually([&] { return log.has("Failed to begin stream: the transcription engine has stopped"); }));
}

// Two rules of the worker: a second start does not disturb a running one, and after an abort
// nothing more is decoded, counted as activity or answered.
TEST_F(LiveDecodingTest, GuardsOfTheWorker) {
    load("nb-whisper-small-q5_0");
    // Held at the run gate, the worker keeps its slot.
    words->run_gate.close();
    manager->start_stream();
    ASSERT_TRUE(eventually([&] { return log.has("Live dictation pieces started"); }));
    std::this_thread::sleep_for(5ms);  // past the worker's last touch before it waits
    // Read while the worker is held, as the mark of who owns the slot. The second start must leave
    // this number as it is.
    const std::uint64_t owner = manager->active_stream_generation.load();
    EXPECT_NE(owner, 0u);
    manager->start_stream();
    EXPECT_TRUE(log.has("start_stream called while a stream worker is already active"));
    EXPECT_EQ(manager->active_stream_generation.load(), owner);

    // Abort: no reply, later audio neither decoded nor counted.
    auto worker = manager->audio_feed().take_live_worker();
    ASSERT_TRUE(worker);
    auto [reply_tx, reply_rx] = platform::make_channel<LiveOutcome>();
    const std::uint64_t before = manager->last_activity_ms.load();
    // Without this step a wrongly recorded activity would carry the same time as before and go
    // unnoticed.
    clock->advance(5s);
    worker->cancel->store(true);
    // All three messages are queued while the worker is still held at the gate, and the cancel
    // flag is already set. It therefore meets the audio, the abort and the finish in this order
    // once the gate opens.
    ASSERT_TRUE(worker->sender.send(LiveMessage{LiveMessage::Audio{positioned(20 * kSecond)}}));
    ASSERT_TRUE(worker->sender.send(LiveMessage{LiveMessage::Abort{}}));
    ASSERT_TRUE(worker->sender.send(LiveMessage{LiveMessage::Finish{20 * kSecond, std::move(reply_tx)}}));
    words->run_gate.open();
    EXPECT_TRUE(eventually([&] { return manager->active_stream_generation.load() == 0; }));
    EXPECT_TRUE(words->runs().empty());
    EXPECT_EQ(manager->last_activity_ms.load(), before);
    // Lets go of the test's end of the channel. With the worker gone too, the queued Finish and
    // the reply sender in it are dropped, so the recv below returns empty and does not wait for
    // ever.
    worker.reset();
    EXPECT_FALSE(reply_rx.recv()) << "the Finish after Abort is never answered";
}

// A model that has been idle for more than 60 s is given a short run before the user's audio needs
// it.
TEST_F(LiveDecodingTest, AModelIdleForMoreThanAMinuteIsWarmedUp) {
    // Exactly 60000 ms is not more than a minute and gives no warm-up; 1 ms more does.
    for (auto idle : {60'000ms, 60'001ms}) {
        SetUp();
        load("nb-whisper-small-q5_0");
        clock->advance(idle);
        manager->start_stream();
        // The warm-up waits one second before it runs.
        ASSERT_TRUE(eventually([&] { return manager->active_stream_generation.load() != 0; }));
        // The clock moves only when the test moves it, so the warm-up's delay would never end by
        // itself. Two sleepers show that it has begun to wait; moving the clock sooner would miss
        // it.
        if (idle == 60'001ms) {
            // The idle watcher sleeps on the clock too.
            ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 2; }));
            clock->advance(1s);
            EXPECT_TRUE(eventually([&] { return log.has("Warm-up after 60s idle took "); }));
        }
        auto outcome = manager->finish_live_stream(0);
        ASSERT_TRUE(outcome);
        // The idle time is the one at the start of the stream, 60.0 or 60.001 s. The extra second
        // that passed for the warm-up must not be in it.
        EXPECT_EQ(latency->record.idle_s_before, std::chrono::duration<double>(idle).count());
        EXPECT_EQ(log.has("Warm-up after"), idle == 60'001ms);
        // The warm-up decodes one second of audio, and no other audio was fed, so the first run is
        // the warm-up itself.
        if (idle == 60'001ms) { EXPECT_EQ(words->runs().front().len, kSecond); }
    }
}

}  // namespace
}  // namespace test::transcription
