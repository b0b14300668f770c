// vokra --transcribe-file on planted Whisper models: the product model and
// its punctuation partner in the data folder, a spoken WAV file, the text
// on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/speech_fixture.h"
#include "planted_whisper.h"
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

TEST(TranscribeFileExe, PrintsThePlantedText) {
    test::TempDir data;
    const auto models = data.path() / "no.vokra.desktop" / "models";
    std::filesystem::create_directories(models);
    plant({fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter, fx::kWordKari},
          models / "nb-whisper-medium-verbatim-q5_0.bin");
    plant({fx::kWordHei, fx::kWordVerden, fx::kWordPunkt, fx::kWordJeg, fx::kWordHeter, fx::kWordKari, fx::kWordPunkt},
          models / "nb-whisper-base-q5_0.bin");
    const auto spoken = test::speech::speak_all({"God morgen og velkommen til møtet"}, data.path());
    if (spoken.empty()) GTEST_SKIP() << "espeak-ng and sox make the speech";
    const auto& speech = spoken.front();
    std::vector<float> audio(8000);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 8000);
    const auto wav = data.path() / "diktat.wav";
    ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(wav, audio));

    auto r = test::run_process(VOKRA_EXE,
                               {"vokra", "--transcribe-file", wav.string(), "--model", "nb-whisper-medium-verbatim-q5_0",
                                "--json", "--debug-pieces"},
                               {{"XDG_DATA_HOME", data.path().string()},
                                {"HF_HOME", (data.path() / "hf").string()},
                                {"SORVI_ENGINE_THREADS", "1"},
                                {"SPDLOG_LEVEL", std::nullopt}});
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

}  // namespace
