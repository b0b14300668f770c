// The transcription of one recording: the way it is decoded, the silence
// phrases, the Norwegian gate and the contained clean-up, the hand-over from
// the live stream, the errors, and the options the worker receives.
#include <fstream>
#include <utility>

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

// Whole dictations the recogniser wrote in lower case, without marks,
// through the clean-up a take gets without the punctuating partner, each
// with what the user receives.
TEST_F(TranscribeTest, NumberPairsSpokenAddressesMarksAndNames) {
    // What the recogniser heard, and what is written.
    const std::pair<const char*, const char*> dictations[] = {
        // One dictation of each fault.
        {"mellom tjue og tretti personer", "Mellom 20 og 30 personer."},
        {"vi leverte tretti og førti kasser", "Vi leverte 30 og 40 kasser."},
        {"tjuefem og tretti", "25 og 30."},
        {"hundre og tjue og tretti", "120 og 30."},
        {"mellom femten og tjue kilo mel", "Mellom 15 og 20 kg mel."},
        {"faktura punktum mottak krøllalfa snekkern prikk com", "faktura.mottak@snekkern.com."},
        {"ola punktum nordmann krøllalfa gmail punktum com", "ola.nordmann@gmail.com."},
        {"www punktum regjeringen punktum no", "www.regjeringen.no."},
        {"kommer du spørsmålstegn ehm jeg venter her", "Kommer du? Jeg venter her."},
        {"hun valgte ei anna bok", "Hun valgte ei anna bok."},
        {"det var noe anna", "Det var noe anna."},
        // Two numbers joined by "og", "eller" or "til", a tens word or a scale first, and sums that stay one number.
        {"det kommer mellom førti og femti gjester", "Det kommer mellom 40 og 50 gjester."},
        {"temperaturen lå mellom seksti og sytti grader", "Temperaturen lå mellom 60 og 70 grader."},
        {"prisen er mellom tjuefem og trettifem kroner", "Prisen er mellom 25 og 35 kroner."},
        {"hun var mellom nitti og hundre år gammel", "Hun var mellom 90 og 100 år gammel."},
        {"vi solgte tjue og tretti billetter de to dagene", "Vi solgte 20 og 30 billetter de to dagene."},
        {"det tok mellom tolv og femten minutter", "Det tok mellom 12 og 15 minutter."},
        {"mellom hundre og to hundre gjester", "Mellom 100 og 200 gjester."},
        {"vi trenger tre eller fire kilo mel", "Vi trenger 3 eller 4 kg mel."},
        {"vi var tretti og førti år gamle da", "Vi var 30 og 40 år gamle da."},
        {"det kom fem hundre og seks hundre kroner", "Det kom 500 og 600 kroner."},
        {"han fylte fem og tretti i fjor", "Han fylte 35 i fjor."},
        {"det kostet to hundre og femti kroner", "Det kostet 250 kroner."},
        {"det skjedde i nitten hundre og tretti", "Det skjedde i 1930."},
        {"det kostet hundre og tjuefem tusen kroner", "Det kostet 125 000 kroner."},
        // A number from 10 to 19 before a tens word is a number of its own; a unit word before one is the older order.
        {"mellom seksten og tjue deltakere", "Mellom 16 og 20 deltakere."},
        {"barna er mellom elleve og tretten år", "Barna er mellom 11 og 13 år."},
        {"mellom femten og tjue prosent", "Mellom 15 og 20 %."},
        {"mellom tretten og tjue personer kom", "Mellom 13 og 20 personer kom."},
        {"mellom nitten og tjue kilo", "Mellom 19 og 20 kg."},
        {"vi var fjorten og femten år da", "Vi var 14 og 15 år da."},
        {"det koster mellom tolv og tjue kroner", "Det koster mellom 12 og 20 kroner."},
        {"mellom atten og tretti grader i dag", "Mellom 18 og 30 grader i dag."},
        {"ti og tjue kroner holder", "10 og 20 kroner holder."},
        {"mellom sytten og førti stykker", "Mellom 17 og 40 stykker."},
        {"det koster fem og tjue kroner", "Det koster 25 kroner."},
        {"han fylte åtte og førti i går", "Han fylte 48 i går."},
        // Addresses spoken with dots, and dots of the prose beside an address.
        {"send det til kari punktum nordmann krøllalfa firma punktum no", "Send det til kari.nordmann@firma.no."},
        {"skriv til post punktum oslo krøllalfa kommune punktum no i dag", "Skriv til post.oslo@kommune.no i dag."},
        {"gå inn på www punktum nav punktum no og søk", "Gå inn på www.nav.no og søk."},
        {"adressen er mail punktum google punktum com", "Adressen er mail.google.com."},
        {"les mer på www punktum yr punktum no", "Les mer på www.yr.no."},
        {"skriv til ola krøllalfa firma punktum no punktum takk for sist", "Skriv til ola@firma.no. Takk for sist."},
        {"kari prikk nordmann krøllalfa hotmail prikk com", "kari.nordmann@hotmail.com."},
        {"vi ses punktum www punktum vg punktum no har saken", "Vi ses. www.vg.no har saken."},
        {"faktura punktum bedrift krøllalfa regnskap punktum no", "faktura.bedrift@regnskap.no."},
        {"sjekk mail punktum uio punktum no i morgen", "Sjekk mail.uio.no i morgen."},
        {"ring meg punktum ola krøllalfa gmail punktum com er adressen", "Ring meg. ola@gmail.com er adressen."},
        {"jeg sender rapporten til ola krøllalfa firma punktum no i morgen",
         "Jeg sender rapporten til ola@firma.no i morgen."},
        {"mailen er per krøllalfa student punktum uio punktum no", "Mailen er per@student.uio.no."},
        {"send rapport punktum pdf til meg", "Send rapport.pdf til meg."},
        // A hesitation after a spoken mark.
        {"så bra utropstegn ehm vi ses i morgen", "Så bra! Vi ses i morgen."},
        {"husk dette kolon ehm du må ta med pass", "Husk dette: du må ta med pass."},
        {"det var alt punktum ehm jeg ringer deg senere", "Det var alt. Jeg ringer deg senere."},
        {"kommer du spørsmålstegn eh vi drar klokka fem", "Kommer du? Vi drar klokken fem."},
        {"takk for sist punktum øhm han var fornøyd", "Takk for sist. Han var fornøyd."},
        {"er du der spørsmålstegn hmm hun svarer ikke", "Er du der? Hun svarer ikke."},
        {"ok punktum eh de kommer i morgen", "Ok. De kommer i morgen."},
        {"jeg er ferdig utropstegn eh vi kan gå", "Jeg er ferdig! Vi kan gå."},
        {"hvor er du spørsmålstegn ehm vi venter på deg", "Hvor er du? Vi venter på deg."},
        {"så gøy utropstegn øh han kommer også", "Så gøy! Han kommer også."},
        {"vent litt komma ehm jeg må tenke", "Vent litt, jeg må tenke."},
        {"er det sant spørsmålstegn ehm det visste jeg ikke", "Er det sant? Det visste jeg ikke."},
        // "anna", the feminine of "annen", and Anna the name.
        {"blant anna var det kaldt", "Blant anna var det kaldt."},
        {"det er ingen anna enn deg", "Det er ingen anna enn deg."},
        {"jeg tok en anna vei hjem", "Jeg tok en anna vei hjem."},
        {"mye anna å gjøre i dag", "Mye anna å gjøre i dag."},
        {"den anna dama kom også", "Den anna damen kom også."},
        {"vi snakket om blant anna økonomi", "Vi snakket om blant anna økonomi."},
        {"det var noe anna enn jeg trodde", "Det var noe anna enn jeg trodde."},
        {"hun har ei anna jakke i dag", "Hun har ei anna jakke i dag."},
        {"hver anna uke er jeg hjemme", "Hver anna uke er jeg hjemme."},
        {"det er ikke noe anna å si", "Det er ikke noe anna å si."},
        {"anna kommer i morgen", "Anna kommer i morgen."},
        {"jeg og anna drar på ferie", "Jeg og Anna drar på ferie."},
        {"send det til anna", "Send det til Anna."},
        {"det anna sa var rart", "Det Anna sa var rart."},
        {"jeg ringte anna i går", "Jeg ringte Anna i går."},
        {"møtet med anna og kari er flyttet", "Møtet med Anna og Kari er flyttet."},
    };
    load("whisper-base", true);
    std::string heard;
    words->script = [&](const EngineRun&) { return said(heard); };
    for (const auto& [spoken, written] : dictations) {
        heard = spoken;
        auto r = transcribe(positioned(kSecond));
        ASSERT_TRUE(r) << spoken;
        EXPECT_EQ(r->text, written) << spoken;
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
