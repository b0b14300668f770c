// vokra --transcribe-file on planted Whisper models: the product model and
// its punctuation partner in the data folder, a spoken WAV file, the text
// on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/speech_fixture.h"
#include "pcm_wav.h"
#include "planted_whisper.h"
#include "polish/beside_fake_server.h"
#include "polish/tiny_llama.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

namespace fx = tvk::fixtures;

// The script a dictation piece's options read, after [SOT, no, transcribe, notimestamps].
void plant(const std::vector<int32_t>& words, const std::filesystem::path& path) {
    std::vector<int32_t> script = words;
    script.push_back(fx::kWhisperEot);
    fx::write_planted_gguf(fx::planted_script(3, script), path.string());
}

// The product model and its partner in the data folder, and a spoken WAV
// file with half a second of silence on each side.
class TranscribeFileExe : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(models);
        plant({fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter, fx::kWordKari},
              models / "nb-whisper-medium-verbatim-q5_0.bin");
        plant({fx::kWordHei, fx::kWordVerden, fx::kWordPunkt, fx::kWordJeg, fx::kWordHeter, fx::kWordKari,
               fx::kWordPunkt},
              models / "nb-whisper-base-q5_0.bin");
        const auto spoken = test::speech::speak_all({"God morgen og velkommen til møtet"}, data.path());
        if (spoken.empty()) GTEST_SKIP() << "espeak-ng and sox make the speech";
        audio.assign(8000, 0.0f);
        audio.insert(audio.end(), spoken.front().begin(), spoken.front().end());
        audio.resize(audio.size() + 8000);
        ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(wav, audio));
    }
    test::ProcessResult vokra(std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> extra = {},
                              std::optional<std::filesystem::path> program = std::nullopt) {
        args.insert(args.begin(), "vokra");
        std::map<std::string, std::optional<std::string>> env = {{"XDG_DATA_HOME", data.path().string()},
                                                                 {"HF_HOME", (data.path() / "hf").string()},
                                                                 {"SORVI_ENGINE_THREADS", "1"},
                                                                 {"SPDLOG_LEVEL", std::nullopt}};
        for (auto& [k, v] : extra) env[k] = v;
        // This build's executable, or another build's (the debug preset's, say).
        const char* other = std::getenv("VOKRA_PROGRAM_UNDER_TEST");
        if (program) return test::run_process(program->string(), args, env);
        return test::run_process(other && *other ? other : VOKRA_EXE, args, env);
    }

    // The product model (and with `partner` its partner, which adds the
    // final stop) hear `words`: the vocabulary's planted pieces are the words.
    void plant_words(const std::vector<std::string>& words, bool partner) {
        std::vector<int32_t> ids;
        for (std::size_t i = 0; i < words.size(); ++i) ids.push_back(fx::kWordHei + static_cast<int32_t>(i));
        const auto say = [&](fx::GgufBuilder&, std::vector<std::string>& pieces) {
            for (std::size_t i = 0; i < words.size(); ++i) pieces[ids[i]] = " " + words[i];
        };
        auto script = ids;
        script.push_back(fx::kWhisperEot);
        fx::write_planted_gguf(fx::planted_script(3, script), (models / "nb-whisper-medium-verbatim-q5_0.bin").string(),
                               fx::planted_dims(), say);
        const auto partner_file = models / "nb-whisper-base-q5_0.bin";
        std::filesystem::remove(partner_file);
        if (!partner) return;
        script.insert(script.end() - 1, fx::kWordPunkt);
        fx::write_planted_gguf(fx::planted_script(3, script), partner_file.string(), fx::planted_dims(), say);
    }

    test::TempDir data;
    std::filesystem::path models = data.path() / "no.vokra.desktop" / "models";
    std::filesystem::path wav = data.path() / "diktat.wav";
    std::vector<float> audio;
};

TEST_F(TranscribeFileExe, PrintsThePlantedText) {
    auto r = vokra({"--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0", "--json",
                    "--debug-pieces"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["model"], "nb-whisper-medium-verbatim-q5_0");
    EXPECT_EQ(j["raw"], "Hei verden. Jeg heter Kari.") << "the words with the partner's stops and capitals";
    EXPECT_EQ(j["text"], "Hei verden. Jeg heter Kari.") << "\"verden\" is a known word, so no greeting comma";
    // The piece records on standard error: one whole decode of the short file.
    const auto line = r.err.find("{\"pieces\":[{\"decode\":0,\"piece\":0,");
    ASSERT_NE(line, std::string::npos) << r.err;
    const auto pieces = nlohmann::json::parse(r.err.substr(line, r.err.find('\n', line) - line));
    ASSERT_EQ(pieces["pieces"].size(), 1u);
    EXPECT_TRUE(pieces["pieces"][0]["whole"]);
    EXPECT_EQ(pieces["pieces"][0]["marks_words"], 5);
    EXPECT_EQ(pieces["run"], 1);
}

// The speed test on the same models: the file fed through the injected
// capture four times faster than real time, three runs, one summary line.
TEST_F(TranscribeFileExe, TheSpeedTestPrintsOneSummaryLine) {
    auto r = vokra({"--speed-test", "--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0",
                    "--repeat", "3", "--speed-pace", "4", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bound_backend", "key_up_to_text_ms", "load_ms", "model", "p50_ms", "pace",
                                              "paired", "runs"}));
    EXPECT_EQ(j["model"], "nb-whisper-medium-verbatim-q5_0");
    EXPECT_EQ(j["pace"], 4.0);
    EXPECT_TRUE(j["load_ms"].is_number_integer());
    EXPECT_TRUE(j["bound_backend"].is_string()) << j["bound_backend"];
    EXPECT_EQ(j["paired"], true) << "the partner is loaded beside the product model";
    ASSERT_EQ(j["runs"].size(), 3u);
    std::vector<double> times = j["key_up_to_text_ms"].get<std::vector<double>>();
    ASSERT_EQ(times.size(), 3u);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(j["p50_ms"], times[1]);
    for (const auto& run : j["runs"]) {
        EXPECT_EQ(run["synthetic"], true);
        EXPECT_EQ(run["audio_s"], static_cast<double>(audio.size()) / 16000.0);
        EXPECT_GT(run["kept_s"].get<double>(), 0.5) << "the detector kept the speech";
        EXPECT_EQ(run["text"], "Hei verden. Jeg heter Kari.");
        EXPECT_EQ(run["words"], 5);
        EXPECT_FALSE(run.contains("pieces"));
    }
    std::fprintf(stderr, "speed test: load %d ms, key-up to text %s ms\n", j["load_ms"].get<int>(),
                 j["key_up_to_text_ms"].dump().c_str());
}

TEST_F(TranscribeFileExe, TheSpeedTestRefusesWhatItCannotTime) {
    const auto stereo = data.path() / "stereo.wav";
    ASSERT_TRUE(test::write_pcm16_wav(stereo, 44100, 2, 44100 * 3));
    const std::string model = "nb-whisper-medium-verbatim-q5_0";
    auto r = vokra({"--speed-test", "--transcribe-file", stereo.string(), "--model", model});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: failed to read " + stereo.string() +
                         ": expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"),
              std::string::npos)
        << r.err;

    std::ofstream(data.path() / "no.vokra.desktop" / "settings_store.json")
        << R"({"settings":{"always_on_microphone":true}})";
    r = vokra({"--speed-test", "--transcribe-file", wav.string(), "--model", model});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: --speed-test refuses to run with the always-on microphone setting\n"),
              std::string::npos)
        << r.err;
}

// Polish on, its piece-by-piece model on disk (the tiny generated model)
// and the real llama-server beside the program: the speed test warms the
// server first and its runs take the dictation's text road through it;
// a plain file run asks polish too.
TEST_F(TranscribeFileExe, JobsRunPolishOnTheRealModelServer) {
    const auto app = data.path() / "no.vokra.desktop";
    std::filesystem::create_directories(app / "models" / "dizudiv");
    polish_test::write_tiny_llama(app / "models" / "dizudiv" / "Qwen3.5-2B-Q4_K_M.gguf");
    std::ofstream(app / "settings_store.json") << R"({"settings":{"sorvi":{"polish":{"enabled":true}}}})";
    const std::string model = "nb-whisper-medium-verbatim-q5_0";
    auto r = vokra({"--speed-test", "--transcribe-file", wav.string(), "--model", model, "--speed-pace", "8", "--json"},
                   {{"SORVI_DIZUDIV_WARM_WAIT_MS", "60000"}, {"SPDLOG_LEVEL", "info"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dizudiv server warm: true\n"), std::string::npos) << r.err;
    // A job logs on standard error.
    EXPECT_NE(r.err.find("dizudiv: 1 pieces, accepted "), std::string::npos) << r.err;

    r = vokra({"--transcribe-file", wav.string(), "--model", model}, {{"SPDLOG_LEVEL", "info"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("dizudiv: no model or server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dizudiv: "), std::string::npos) << r.err;
}

// The moderate written forms on the file's text, as a user's default
// settings have them: the radical forms change, also those the word data
// reads as a neuter definite plural as well and the verbs it numbers, and
// words that are also words of another kind (a noun, a preposition, an
// adjective, a noun's plural) stand. The product model and its partner hear
// the row's words (the vocabulary's planted pieces are the words); the
// partner adds the final stop.
TEST_F(TranscribeFileExe, ModerateFormsChangeOnlyRadicalForms) {
    const struct {
        std::vector<std::string> words;
        const char* text;
    } rows[] = {
        {{"pappa", "kommer", "i", "morgen"}, "Pappa kommer i morgen."},
        {{"vi", "sendte", "data", "via", "e-post"}, "Vi sendte data via e-post."},
        {{"fakta", "er", "rosa"}, "Fakta er rosa."},
        {{"vi", "jobba", "hele", "tida"}, "Vi jobbet hele tiden."},
        {{"vi", "arbeida"}, "Vi arbeidet."},
        {{"du", "skal", "snakka", "med", "henne"}, "Du skal snakke med henne."},
        {{"tanta", "kommer", "i", "morgen"}, "Tanten kommer i morgen."},
        {{"jakken", "er", "av", "ekta", "skinn"}, "Jakken er av ekta skinn."},
        {{"det", "regna", "hele", "natta"}, "Det regnet hele natten."},
        {{"maten", "var", "prima"}, "Maten var prima."},
        {{"han", "er", "korka"}, "Han er korka."},
        {{"beina", "mine", "er", "slitne"}, "Beina mine er slitne."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words.front());
        plant_words(row.words, true);
        auto r = vokra({"--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["text"], row.text) << r.out;
    }
}

// The words that agree with a feminine noun change with it; a hesitation
// goes before the spoken numbers and the spoken comma are read, with the
// partner's marks and without the partner (the file's text unpunctuated).
// The planted pieces are ASCII: the vocabulary reads its pieces as bytes.
TEST_F(TranscribeFileExe, FeminineWordsAndHesitationsInTheFilesText) {
    const struct {
        std::vector<std::string> words;
        bool partner;
        const char* text;
    } rows[] = {
        {{"jeg", "har", "lest", "boka", "mi"}, true, "Jeg har lest boken min."},
        {{"dattera", "mi", "begynner", "snart"}, true, "Datteren min begynner snart."},
        {{"vi", "drar", "til", "hytta", "si"}, false, "Vi drar til hytten sin."},
        {{"ei", "lita", "jente", "kom", "inn"}, true, "En liten jente kom inn."},
        {{"nummeret", "er", "fire", "sju", "eh", "tre", "tre", "fire", "fire", "fem", "fem"}, false,
         "Nummeret er 47 33 44 55."},
        {{"nummeret", "er", "fire", "sju", "eh", "tre", "tre", "fire", "fire", "fem", "fem"}, true,
         "Nummeret er 47 33 44 55."},
        {{"jeg", "kommer", "eh", "komma", "men", "litt", "sent"}, false, "Jeg kommer, men litt sent."},
        {{"skruen", "er", "fem", "mm", "lang"}, false, "Skruen er 5 mm lang."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        plant_words(row.words, row.partner);
        auto r = vokra({"--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["text"], row.text) << r.out;
    }
}

// A plain file run with polish on waits for the model server before its
// text (the notice says whether it came) and then polishes through it; a
// server that cannot start is waited for no longer than it takes to fail,
// and the rules' text stands; with polish off nothing is waited for.
TEST_F(TranscribeFileExe, APlainRunWaitsForThePolishServer) {
    const auto app = data.path() / "no.vokra.desktop";
    const auto model_file = app / "models" / "dizudiv" / "Qwen3.5-2B-Q4_K_M.gguf";
    std::filesystem::create_directories(model_file.parent_path());
    const struct {
        const char* name;
        bool enabled, usable_model;
        const char* notice;  // empty: none
        const char* polish_line;
    } cases[] = {
        {"a server that comes", true, true, "dizudiv server warm: true\n", "dizudiv: 1 pieces, accepted "},
        {"a model the server cannot load", true, false, "dizudiv server warm: false\n", "dizudiv: server not warm yet"},
        {"polish off", false, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.usable_model) polish_test::write_tiny_llama(model_file);
        else std::ofstream(model_file, std::ios::trunc) << "no model";
        std::ofstream(app / "settings_store.json", std::ios::trunc)
            << R"({"settings":{"sorvi":{"polish":{"enabled":)" << (c.enabled ? "true" : "false") << "}}}}";
        auto r = vokra({"--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0", "--json"},
                       {{"SPDLOG_LEVEL", "info"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(nlohmann::json::parse(r.out)["text"].get<std::string>().empty());
        if (*c.notice) EXPECT_NE(r.err.find(c.notice), std::string::npos) << r.err;
        else EXPECT_EQ(r.err.find("dizudiv server warm"), std::string::npos) << r.err;
        if (*c.polish_line) { EXPECT_NE(r.err.find(c.polish_line), std::string::npos) << r.err; }
        if (c.usable_model && c.enabled) {
            EXPECT_EQ(r.err.find("dizudiv: server not warm yet"), std::string::npos) << r.err;
        }
    }
}

// A file run has no key-up and no one waiting at a text field: its text
// waits for a model server slower than a dictation's deadline and is
// polished; a server that fails gives the dictated text with the notice
// of why it was not polished, on standard error and in the JSON.
TEST_F(TranscribeFileExe, AFileWaitsForASlowPolishAndSaysWhenItWasSkipped) {
    polish_test::BesideFakeServer beside;
    if (!beside.ok()) GTEST_SKIP() << "no folder for the program beside the stand-in server";
    const auto app = data.path() / "no.vokra.desktop";
    const auto script = app / "models" / "dizudiv" / "Qwen3.5-2B-Q4_K_M.gguf";
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(app / "settings_store.json") << R"({"settings":{"sorvi":{"polish":{"enabled":true}}}})";
    const struct {
        const char* name;
        nlohmann::json answer;
        nlohmann::json skipped;
        const char* pieces;
    } cases[] = {
        // Four seconds: past the piece chain's 600 ms budget.
        {"a slow server", {{"delay_ms", 4000}}, nullptr, "dizudiv: 1 pieces, accepted 1,"},
        {"a failing server", {{"status", 500}, {"body", "{}"}}, "failed", "error 1, late 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(script, std::ios::trunc) << nlohmann::json{{"answers", {c.answer}}}.dump();
        auto r = vokra({"--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0", "--json"},
                       {{"SPDLOG_LEVEL", "info"}}, beside.program());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("dizudiv server warm: true\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.pieces), std::string::npos) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["text"], "Hei verden. Jeg heter Kari.");
        ASSERT_TRUE(j.contains("polish_skipped")) << r.out;
        EXPECT_EQ(j["polish_skipped"], c.skipped) << r.out;
        if (c.skipped.is_null()) EXPECT_EQ(r.err.find("polish skipped"), std::string::npos) << r.err;
        else EXPECT_NE(r.err.find("polish skipped: " + c.skipped.get<std::string>() + "\n"), std::string::npos) << r.err;
    }
}

// Prompt terms the model cannot take: the error names them, not a model
// that did not load (it did), and the same file without terms transcribes.
TEST_F(TranscribeFileExe, PromptTermsTheModelCannotEncodeAreNamedAsSuch) {
    // An older conversion: the model has no token to open a prompt with.
    const std::vector<int32_t> script = {fx::kWordHei,   fx::kWordVerden, fx::kWordJeg,
                                         fx::kWordHeter, fx::kWordKari,   fx::kWhisperEot};
    fx::write_planted_gguf(fx::planted_script(3, script), (models / "nb-whisper-medium-verbatim-q5_0.bin").string(),
                           fx::planted_dims(), [](fx::GgufBuilder& b, std::vector<std::string>& pieces) {
                               b.remove("stt.whisper.prev_sot_token_id");
                               pieces[fx::kWhisperPrev] = "<|unused|>";
                           });
    const std::vector<std::string> base = {"--transcribe-file", wav.string(), "--model",
                                           "nb-whisper-medium-verbatim-q5_0", "--json"};
    auto with_terms = base;
    const auto terms = data.path() / "ordliste.json";
    std::ofstream(terms) << R"(["Kari","Vokra"])";
    with_terms.insert(with_terms.end(), {"--dictionary", terms.string()});
    auto r = vokra(with_terms);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.err.find("model load failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the prompt terms could not be encoded for this model"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<|startofprev|>"), std::string::npos) << "the engine's reason\n" << r.err;
    if (const auto at = r.err.find("error: "); at != std::string::npos)
        std::fprintf(stderr, "the refusal: %s\n", r.err.substr(at, r.err.find('\n', at) - at).c_str());

    auto without = base;
    without.push_back("--no-dictionary");
    r = vokra(without);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["raw"], "Hei verden. Jeg heter Kari.");
}

}  // namespace
