// The speaker split on real parts: a tiny speaker-embedding model written
// by the test's generator (tests/fixtures/speaker_embedding_model.py) and
// loaded by sherpa-onnx, the real Silero detector, and two espeak-ng voices
// on the system track.
#include <gtest/gtest.h>

#include <cmath>

#include "mote/mote_fixture.h"
#include "mote/voices.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "sorvi/mote/talerskille/separasjon.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
namespace ts = sorvi::mote::talerskille;

namespace {

// Writes the tiny model; empty when the generator fails.
fs::path tiny_model(const fs::path& dir) {
    const auto out = dir / "tiny_embedding.onnx";
    const std::string cmd = std::string("/usr/bin/python3 '") + VOKRA_SOURCE_DIR +
                            "/src/tests/fixtures/speaker_embedding_model.py' '" + out.string() + "'";
    return std::system(cmd.c_str()) == 0 ? out : fs::path();
}

std::vector<float> as_float(const std::vector<std::int16_t>& s) {
    std::vector<float> f(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) f[i] = float(s[i]) / 32768.0f;
    return f;
}

// The voices, each kept to one side of the filter banks, so that a model
// that only pools the banks' shape tells them apart.
const std::string kLowBand = "sinc -700", kHighBand = "sinc 1500";

struct TinyEmbedding : mote_test::MeetingFolder {
    fs::path model;
    void SetUp() override {
        MeetingFolder::SetUp();
        model = tiny_model(tmp.path());
        ASSERT_FALSE(model.empty()) << "python3-onnx writes the model";
    }
    void TearDown() override {
        ts::set_engines({});
        ts::set_model_table({});
    }
};

}  // namespace

// Columns 2 to 5 of the model are fixed sums of its first two and of the
// centred frames, whatever the filter banks hold.
TEST_F(TinyEmbedding, TheRuntimeComputesTheModelsArithmetic) {
    auto ex = ts::sherpa_extractor(model);
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ((*ex)->dim(), 6u);
    const auto low = as_float(mote_test::speak(tmp.path(), mote_test::kLowVoice, "Hei, dette er et møte", 16000, kLowBand));
    const auto high = as_float(mote_test::speak(tmp.path(), mote_test::kHighVoice, "Hei, dette er et møte", 16000, kHighBand));
    ASSERT_GT(low.size(), 16000u);
    ASSERT_GT(high.size(), 16000u);
    std::vector<std::vector<float>> got;
    for (const auto* s : {&low, &high}) {
        auto e = (*ex)->embed(s->data(), s->size());
        ASSERT_TRUE(e) << e.error();
        ASSERT_TRUE(*e);
        const auto& v = **e;
        ASSERT_EQ(v.size(), 6u);
        const float scale = std::max(std::fabs(v[0]), std::fabs(v[1]));
        ASSERT_GT(scale, 0.1f) << "the bands differ in speech";
        EXPECT_NEAR(v[2], 2 * v[0], 1e-4f * scale);
        EXPECT_NEAR(v[3], v[0] + v[1], 1e-4f * scale);
        EXPECT_FLOAT_EQ(v[4], 0.25f);
        EXPECT_NEAR(v[5], 0.0f, 1e-3f * scale) << "every frame is centred";
        got.push_back(v);
    }
    // The low voice leans to the low bands, the high one to the high bands.
    EXPECT_GT(got[0][0], got[0][1]);
    EXPECT_LT(got[1][0], got[1][1]);
    // The same samples give the same embedding.
    auto again = (*ex)->embed(low.data(), low.size());
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, got[0]);
}

// Pass 2 with the real detector and the tiny model: two voices on the system
// track become "andre-1" and "andre-2", in order of their first word.
TEST_F(TinyEmbedding, TwoVoicesOnTheSystemTrackAreSplitByTheRealEngines) {
    const auto folder = tmp.path() / "models" / "talerskille";
    fs::create_directories(folder);
    fs::copy_file(VOKRA_SILERO_ONNX, folder / ts::kVadFile);
    fs::copy_file(model, folder / ts::kEmbeddingFile);
    ts::set_model_table({{std::string(ts::kVadFile), "", "", fs::file_size(folder / ts::kVadFile)},
                         {std::string(ts::kEmbeddingFile), "", "", fs::file_size(folder / ts::kEmbeddingFile)}});
    app.settings = [] {
        MoteStartSettings s;
        s.andre_talere = true;
        return s;
    };

    // A voice counts from ten seconds of speech on: each says its piece twice.
    auto twice = [](const std::string& s) { return s + " " + s; };
    const auto a = mote_test::speak(tmp.path(), mote_test::kLowVoice,
                                    twice("God morgen alle sammen. Vi begynner med budsjettet for neste år. "
                                    "Salget gikk opp i fjor, men kostnadene gikk enda mer opp. "
                                    "Derfor må vi se på hva vi kan kutte, og hva vi må beholde. "
                                    "Jeg foreslår at vi går gjennom punktene ett for ett."),
                                    16000, kLowBand);
    const auto b = mote_test::speak(tmp.path(), mote_test::kHighVoice,
                                    twice("Takk for det. Jeg har sett på tallene og de ser bra ut. "
                                    "Vi kan spare litt på reiser og litt på lokaler. "
                                    "Resten av budsjettet bør stå som det er, synes jeg. "
                                    "La oss bestemme oss før fredag, så vi rekker fristen."),
                                    16000, kHighBand);
    ASSERT_GT(a.size(), 20 * 16000u);
    ASSERT_GT(b.size(), 20 * 16000u);
    // Two seconds of silence first and between them, and after.
    std::vector<short> sys(32000, 0);
    sys.insert(sys.end(), a.begin(), a.end());
    const std::size_t b_at = sys.size() + 32000;
    sys.resize(b_at, 0);
    sys.insert(sys.end(), b.begin(), b.end());
    sys.resize(sys.size() + 32000, 0);
    std::vector<short> mic(sys.size(), 0);
    auto d = put(mote_test::meeting("20261216-140000-tale"));
    mote_test::write_samples(d / lagring::kMicTrack, mic);
    mote_test::write_samples(d / lagring::kSystemTrack, sys);

    auto stamp = [](int n, double at) {
        const int s = int(at);
        char text[64], id[8];
        std::snprintf(text, sizeof text, "[S%04d ~%02d:%02d] tekst", n, s / 60, s % 60);
        std::snprintf(id, sizeof id, "S%04d", n);
        return TranskriptLinje{id, text, "tekst"};
    };
    const std::vector<TranskriptLinje> lines = {stamp(1, 2.0), stamp(2, std::ceil(double(b_at) / 16000.0))};
    ASSERT_TRUE(jobb::label_speakers(app, d, lines));
    auto text = platform::read_file(d / lagring::kSpeakersFile);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"versjon":2,"segmenter":{"S0001":"andre-1","S0002":"andre-2"},"andre":2})");
}

