// The transcription of one recording: the way it is decoded, the silence
// phrases, the Norwegian gate and the contained clean-up, the hand-over from
// the live stream, the errors, and the options the worker receives.
#include <fstream>

#include "fake_worker_fixture.h"
#include "managers/transcription/app_kind.h"
#include "managers/transcription/chunked/chunked.h"
#include "manager_fixture.h"
#include "scripted_detector.h"

namespace test::transcription {
namespace {

constexpr std::size_t kSecond = 16000;

class TranscribeTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        detectors = vad.factory();
        settings.sorvi.engine.pair_marks = false;
    }
    // Loads a model the catalogue holds, with these capabilities.
    void load(const std::string& id, bool streaming = false, bool long_form = false,
              std::function<void(LoadedInfo&)> tweak = {}) {
        models->add(id);
        words->info = whisper_info({"no", "nb", "nn", "en", "sv"});
        words->info.capabilities.supports_streaming = streaming;
        words->info.supports_long_form = long_form;
        if (tweak) tweak(words->info);
        if (!manager) make();
        ASSERT_TRUE(manager->load_model(id));
        words->forget_calls();
    }
    std::expected<TranscriptionResult, EngineError> transcribe(std::vector<float> samples,
                                                               std::optional<RawTranscription> handover = {}) {
        return manager->transcribe(clock->now(), std::move(samples), std::move(handover));
    }
    Detectors vad;
};

TEST_F(TranscribeTest, TheWayARecordingIsDecoded) {
    enum class Way { Pieces, Chunks, OneRun };
    struct Case {
        const char* id;
        bool streaming, long_form, chunking;
        Way want;
    };
    const Case cases[] = {
        {"nb-whisper-small-q5_0", false, false, true, Way::Pieces},
        {"nb-whisper-small", false, false, false, Way::Pieces},  // not in the catalogue, but of the line
        {"nb-whisper-small", true, false, true, Way::OneRun},
        {"whisper-base", false, false, true, Way::Chunks},
        {"whisper-base", false, false, false, Way::OneRun},
        {"whisper-base", false, true, true, Way::OneRun},
    };
    // 50 s of speech with one pause at 38 s: the long-form chunker cuts there.
    vad.speech = speech_with_pauses({{38 * kSecond, 39 * kSecond}});
    const std::vector<float> audio = positioned(50 * kSecond);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SetUp();
        set([&](settings::AppSettings& s) { s.long_form_chunking = c.chunking; });
        load(c.id, c.streaming, c.long_form);
        auto r = transcribe(audio);
        ASSERT_TRUE(r) << r.error().message;
        const auto runs = words->runs();
        switch (c.want) {
            case Way::Pieces:
                ASSERT_GT(runs.size(), 3u);
                for (const auto& run : runs) EXPECT_EQ(run.options.timestamps, taleverk::TimestampKind::None);
                EXPECT_FALSE(r->boundaries.empty());
                break;
            case Way::Chunks:
                ASSERT_EQ(runs.size(), 2u);
                EXPECT_EQ(runs[0].start, 0u);
                EXPECT_EQ(runs[1].start, runs[0].end());
                EXPECT_GT(runs[0].len, 38 * kSecond);
                EXPECT_LT(runs[0].len, 39 * kSecond);
                EXPECT_EQ(runs[1].end(), audio.size());
                EXPECT_EQ(r->raw_text, "run 0-" + std::to_string(runs[0].end()) + " run " +
                                           std::to_string(runs[0].end()) + "-800000");
                break;
            case Way::OneRun:
                ASSERT_EQ(runs.size(), 1u);
                EXPECT_EQ(runs[0].start, 0u);
                EXPECT_EQ(runs[0].len, audio.size());
                EXPECT_EQ(runs[0].options.timestamps, taleverk::TimestampKind::Auto);
                EXPECT_EQ(r->raw_text, "run 0-800000");
                EXPECT_TRUE(r->boundaries.empty());
                break;
        }
    }
}

TEST_F(TranscribeTest, EmptyAudioReturnsAtOnce) {
    set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    load("whisper-base");
    auto r = transcribe({});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw_text, "");
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->language, std::nullopt);
    EXPECT_EQ(r->clean_stats, std::nullopt);
    EXPECT_EQ(r->app_kind, std::nullopt);
    EXPECT_TRUE(words->runs().empty());
    EXPECT_FALSE(words->loaded_info()) << "unloaded at once under \"immediately\"";
    EXPECT_TRUE(log.has("Immediately unloading model after empty audio"));
}

TEST_F(TranscribeTest, ASilencePhraseIsDroppedButItsLanguageKept) {
    set([](settings::AppSettings& s) { s.selected_language = "auto"; });
    load("whisper-base", true);
    words->script = [](const EngineRun&) { return said("Teksting av Nordisk Tekst.", "nn"); };
    managers::transcription::record_app_kind(sorvi::app_context::AppKind::epost);
    auto r = transcribe(positioned(3 * kSecond));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw_text, "");
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->language, "nn");
    EXPECT_EQ(r->clean_stats, std::nullopt);
    EXPECT_EQ(r->app_kind, sorvi::app_context::AppKind::epost);
    EXPECT_TRUE(log.has("Dictation dropped: only a silence phrase"));
    EXPECT_EQ(latency->stages, (std::vector<int>{8, 9}));
    managers::transcription::record_app_kind(std::nullopt);
}

TEST_F(TranscribeTest, TheNorwegianGate) {
    struct Case {
        std::string selected;
        bool norwegian;
        std::string other{};  // the text of the other languages' pass
    };
    const Case cases[] = {{"nb-NO", true}, {"NO", true}, {"nn", true}, {"auto", true}, {"", true}, {"no_NO", true},
                          {"en", false, "jeg tror det stemmer"},  // "eh" is an English filler
                          {"sv", false, "eh jeg tror det stemmer"},
                          {"nob", false, "eh jeg tror det stemmer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        SetUp();
        set([&](settings::AppSettings& s) { s.selected_language = c.selected; });
        load("whisper-base", true);
        words->script = [](const EngineRun&) { return said("  eh jeg   tror  det \tstemmer  "); };
        auto r = transcribe(positioned(kSecond));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->raw_text, "  eh jeg   tror  det \tstemmer  ");
        EXPECT_EQ(r->clean_stats.has_value(), c.norwegian);
        if (c.norwegian)
            EXPECT_EQ(r->text, "Jeg tror det stemmer.");
        else
            EXPECT_EQ(r->text, c.other) << "trimmed, white space collapsed";
        EXPECT_EQ(r->app_kind, sorvi::app_context::AppKind::annet);
    }
}

TEST_F(TranscribeTest, AFailingCleanUpStageIsContained) {
    polish = [](const std::string&, const CleanOptions&) -> std::string {
        throw std::runtime_error("secret words");
    };
    load("whisper-base", true);
    words->script = [](const EngineRun&) { return said("jeg tror det"); };
    auto r = transcribe(positioned(kSecond));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "jeg tror det");
    EXPECT_EQ(r->clean_stats, std::nullopt);
    EXPECT_TRUE(log.has("Optional transcription text post-processing panicked (12 byte message withheld); using the raw "
                        "transcription"));
    EXPECT_FALSE(log.has("secret words"));
}

TEST_F(TranscribeTest, TheCompletionLineAndTheLanguage) {
    set([](settings::AppSettings& s) {
        s.translate_to_english = true;
        s.selected_language = "nb";
    });
    load("whisper-base", true, false, [](LoadedInfo& i) { i.capabilities.supports_translate = true; });
    words->script = [](const EngineRun&) { return said("I think so", "en"); };
    auto r = transcribe(positioned(kSecond));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, "en");
    EXPECT_EQ(words->runs().back().options.task, taleverk::Task::Translate);
    EXPECT_TRUE(log.has("of audio ("));
    EXPECT_TRUE(log.has("x real-time) (translated)"));
    EXPECT_TRUE(log.has("Transcription result: [REDACTED]"));
    EXPECT_FALSE(log.has("I think so"));
}

TEST_F(TranscribeTest, TheLiveResultNeedsOnlyTheTextSteps) {
    set([](settings::AppSettings& s) { s.selected_language = "sv"; });
    load("whisper-base", true);
    RawTranscription live;
    live.text = "  hej  där ";
    live.language = "sv";
    live.options.language = "sv";
    auto r = transcribe(positioned(kSecond), live);
    ASSERT_TRUE(r);
    EXPECT_TRUE(words->runs().empty());
    EXPECT_EQ(r->text, "hej där");
    EXPECT_EQ(r->language, "sv");
}

TEST_F(TranscribeTest, EngineFailuresAndCancellations) {
    load("whisper-base", true);
    words->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::failed("the transcription worker crashed"));
    };
    auto r = transcribe(positioned(kSecond));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "taleverk transcription failed: the transcription worker crashed");
    words->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::cancelled());
    };
    r = transcribe(positioned(kSecond));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(error_text(r.error()), "transcription was cancelled");
    // Without a model there is nothing to run.
    words->set_loaded(std::nullopt);
    r = transcribe(positioned(kSecond));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Model is not loaded for transcription.");
}

TEST(JoinTranscripts, TextAndLanguage) {
    using chunked::join_transcripts;
    EXPECT_EQ(join_transcripts({}), (std::pair<std::string, std::optional<std::string>>{}));
    EXPECT_EQ(join_transcripts({said(" one  ", "nb")}).first, " one  ") << "a single chunk as it is";
    EXPECT_EQ(join_transcripts({said(" one ", "nb"), said("", "nb"), said("two", "nb")}),
              (std::pair<std::string, std::optional<std::string>>{"one two", "nb"}));
    EXPECT_EQ(join_transcripts({said("one", "nb"), said("two", std::nullopt)}).second, std::nullopt);
    EXPECT_EQ(join_transcripts({said("one", "nb"), said("two", "nn")}).second, std::nullopt);
    EXPECT_EQ(join_transcripts({said("我们", "zh"), said("走吧", "zh"), said("ok", "zh"), said("then", "zh")}).first,
              "我们走吧ok then");
}

// The options built for a recording reach the worker as the pipe carries them.
class OptionsOnThePipe : public FakeWorkerTest {};

TEST_F(OptionsOnThePipe, TheWorkerReceivesTheBuiltOptions) {
    const auto requests = dir.path() / "requests";
    ::setenv("VOKRA_FAKE_WORKER_REQUESTS", requests.c_str(), 1);
    ScopedEnv terms("SORVI_PROMPT_TERMS", std::nullopt);
    auto models = std::make_shared<FakeModels>();
    models->add("whisper-base");
    settings::AppSettings s;
    s.selected_language = "no";
    s.custom_words = {"Grünerløkka"};
    TranscriptionHost host;
    host.settings = [s] { return s; };
    auto words = SupervisorEngine::start();
    auto m = TranscriptionManager::create(std::move(host), models, [&](EngineRole r) -> std::shared_ptr<Engine> {
        if (r == EngineRole::Words) return words;
        return std::make_shared<ScriptedEngine>();
    });
    ASSERT_TRUE(m->load_model("whisper-base"));
    auto r = m->transcribe(platform::default_clock()->now(), std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->raw_text, "fake transcript of 1600 samples");
    RunOptions want;
    want.language = "no";
    std::ifstream in(requests);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              engine_supervisor::protocol::request_json(engine_supervisor::protocol::request::Run{want}));
    ::unsetenv("VOKRA_FAKE_WORKER_REQUESTS");
}

}  // namespace
}  // namespace test::transcription
