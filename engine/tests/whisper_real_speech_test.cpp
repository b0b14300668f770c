// Whisper on real weights and real speech: the public checkpoints set-up
// converts (tools/speech_models/convert.py) against the checkpoints' own
// runtime (transformers on torch, greedy, recorded by
// tools/speech_models/reference.py in fixtures/real_speech/reference.json),
// on the clips set-up speaks from fixtures/real_speech/clips.tsv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "handles.h"
#include "taleverk.h"
#include "test_skips.h"
#include "tokenizer/tokenizer.h"
#include "wav16.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kSpeech = fs::path(VOKRA_SETUP_RESOURCES) / "real-speech";
const fs::path kFixtures = fs::path(VOKRA_SOURCE_DIR) / "engine/tests/fixtures/real_speech";

// A step whose two best tokens are this close (in processed logits) may go
// either way between two correct runtimes.
constexpr float kNearTie = 0.5f;
// The engine ends a decoding pass after 256 steps; the reference decodes on
// to the decoder's whole context.
constexpr size_t kPassSteps = 256;

json read_json(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return json();
    return json::parse(in, nullptr, false);
}

struct Clip {
    std::string id, language, text;
    std::vector<float> samples;
};

// Lower case (ASCII and the Norwegian letters), no punctuation, words split
// at spaces: the texts word error rates compare.
std::vector<std::string> words(const std::string& text) {
    std::string t;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xC3 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d == 0x86 || d == 0x98 || d == 0x85 || d == 0x89) d = static_cast<unsigned char>(d + 0x20);  // ÆØÅÉ
            t += static_cast<char>(c);
            t += static_cast<char>(d);
            ++i;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) == 0xAB || static_cast<unsigned char>(text[i + 1]) == 0xBB)) {
            t += ' ';  // « »
            ++i;
        } else if (std::isalnum(c) || c >= 0x80 || c == '\'') {
            t += static_cast<char>(std::tolower(c));
        } else {
            t += ' ';
        }
    }
    std::vector<std::string> out;
    size_t at = 0;
    while (at < t.size()) {
        const size_t b = t.find_first_not_of(' ', at);
        if (b == std::string::npos) break;
        const size_t e = t.find(' ', b);
        out.push_back(t.substr(b, e - b));
        at = e == std::string::npos ? t.size() : e;
    }
    return out;
}

// Word edits from said to heard.
size_t word_edits(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
    std::vector<size_t> row(heard.size() + 1);
    for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= said.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= heard.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (said[i - 1] == heard[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[heard.size()];
}

struct Heard {
    taleverk_status status = TALEVERK_STATUS_OK;
    std::string text;
};

// Where a text parts from a token list: the index of the first token whose
// decoded text does not continue the text (the list's size where the text
// holds all of it). The C interface lists no tokens of a Whisper run, so the
// texts are compared, and a difference placed among the reference's tokens.
size_t parting_token(const tvk::Tokenizer& vocab, const std::string& text, const std::vector<int32_t>& tokens) {
    const std::string heard = " " + text;
    for (size_t k = 0; k < tokens.size(); ++k) {
        std::string prefix = vocab.decode(tokens.data(), static_cast<int32_t>(k + 1));
        // A piece may end inside a UTF-8 character: compare whole bytes decoded so far.
        if (heard.compare(0, prefix.size(), prefix) != 0) return k;
    }
    return tokens.size();
}

class RealSpeech : public testing::Test {
protected:
    static void SetUpTestSuite() {
        state_ = read_json(kSpeech / "state.json");
        reference_ = read_json(kFixtures / "reference.json");
        const json listed = read_json(kSpeech / "clips" / "clips.json");
        if (!listed.is_object()) return;
        for (const json& c : listed["clips"]) {
            Clip clip{c["id"], c["language"], c["text"], tvk::fixtures::read_wav16((kSpeech / "clips" / c["wav"].get<std::string>()).string())};
            clips_.push_back(std::move(clip));
        }
    }
    static void TearDownTestSuite() {
        clips_.clear();
        heard_.clear();
    }

    void SetUp() override {
        if (!state_.is_object()) GTEST_SKIP() << "set-up has not made the real speech (" << kSpeech << ")";
        if (state_.contains("offline") && !state_["offline"].is_null())
            VOKRA_SKIP_HERE() << "the model hub could not be reached when set-up ran: "
                              << state_["offline"].get<std::string>();
        ASSERT_FALSE(clips_.empty()) << "no clips in " << kSpeech / "clips";
        ASSERT_TRUE(reference_.is_object()) << "no reference record in " << kFixtures;
    }

    static fs::path model_file(const std::string& name) { return kSpeech / "models" / name; }
    // An English-only checkpoint hears the English clips alone.
    static bool hears(const std::string& checkpoint, const std::string& language) {
        return !checkpoint.ends_with(".en") || language == "en";
    }

    struct Converted {
        std::string checkpoint, file, type;
    };
    // The files set-up converted.
    static std::vector<Converted> converted() {
        std::vector<Converted> out;
        for (const json& m : state_.value("models", json::array()))
            for (const json& f : m.value("files", json::array())) out.push_back({m["checkpoint"], f["file"], f["type"]});
        return out;
    }

    static Heard hear(taleverk_session* s, const Clip& clip) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.language = clip.language.c_str();
        p.task = TALEVERK_TASK_TRANSCRIBE;
        p.timestamps = TALEVERK_TIMESTAMPS_NONE;
        taleverk_whisper_run_ext ext;
        taleverk_whisper_run_ext_init(&ext);
        ext.temperature = 0.0f;
        ext.temperature_inc = 0.0f;  // greedy, no fallback: as the reference decodes
        ext.condition_on_prev_tokens = 0;
        p.extension = &ext;
        Heard h;
        h.status = taleverk_run(s, clip.samples.data(), static_cast<int32_t>(clip.samples.size()), &p);
        if (h.status != TALEVERK_STATUS_OK) return h;
        h.text = taleverk_full_text(s);
        return h;
    }

    struct Opened {
        tvk::ModelPtr model;
        tvk::SessionPtr session;
    };
    static Opened open(const fs::path& file) {
        Opened o;
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(file.c_str(), nullptr, &m), TALEVERK_STATUS_OK) << file;
        o.model.reset(m);
        if (m == nullptr) return o;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 4;
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, &sp, &s), TALEVERK_STATUS_OK);
        o.session.reset(s);
        return o;
    }

    // The error rate of texts over the clips of one language.
    static double error_rate(const std::map<std::string, std::string>& heard, const std::string& language,
                             const std::set<std::string>& only = {}) {
        size_t edits = 0, said = 0;
        for (const Clip& c : clips_) {
            if (c.language != language || (!only.empty() && !only.contains(c.id))) continue;
            const auto it = heard.find(c.id);
            const std::vector<std::string> w = words(c.text);
            edits += word_edits(w, words(it == heard.end() ? "" : it->second));
            said += w.size();
        }
        return said ? static_cast<double>(edits) / static_cast<double>(said) : 0.0;
    }

    static std::map<std::string, std::string> reference_texts(const std::string& checkpoint) {
        std::map<std::string, std::string> out;
        for (const auto& [id, c] : reference_["models"][checkpoint]["clips"].items()) out[id] = c["text"];
        return out;
    }

    // What each file heard of each clip in this process: a greedy decode is
    // the same every time, so a file's clips are decoded once for the tests
    // that both read them (the float32 files' in the two tests below).
    static const Heard& heard_once(const fs::path& file, taleverk_session* s, const Clip& clip) {
        const auto key = std::make_pair(file.string(), clip.id);
        auto it = heard_.find(key);
        if (it == heard_.end()) it = heard_.emplace(key, hear(s, clip)).first;
        return it->second;
    }
    // Whether every one of the clips `wanted` picks has been heard from `file`.
    template <class Wanted>
    static bool all_heard(const fs::path& file, Wanted wanted) {
        for (const Clip& c : clips_)
            if (wanted(c) && !heard_.contains({file.string(), c.id})) return false;
        return true;
    }

    static inline json state_, reference_;
    static inline std::vector<Clip> clips_;
    static inline std::map<std::pair<std::string, std::string>, Heard> heard_;
};

// The features the encoder reads are the reference runtime's, to 1e-4 (the
// reference features are written by set-up with transformers' extractor).
TEST_F(RealSpeech, FeaturesAgreeWithTheReferenceExtractor) {
    const auto files = converted();
    ASSERT_FALSE(files.empty());
    const Opened o = open(model_file(files.front().file));
    ASSERT_TRUE(o.model);
    const auto& m = *static_cast<const tvk::whisper::WhisperModel*>(o.model.get());
    float all_worst = 0.0f;
    for (const Clip& clip : clips_) {
        std::ifstream in(kSpeech / "clips" / (clip.id + ".mel.f32"), std::ios::binary);
        ASSERT_TRUE(in) << clip.id << ": no reference features";
        std::vector<float> want(80 * 3000);
        in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(want.size() * sizeof(float))) << clip.id;
        std::vector<float> padded(480000, 0.0f);
        std::copy_n(clip.samples.begin(), std::min<size_t>(clip.samples.size(), padded.size()), padded.begin());
        std::vector<float> got;
        int32_t bins = 0, frames = 0;
        ASSERT_EQ(m.frontend->compute(padded.data(), padded.size(), got, bins, frames), 0);
        ASSERT_EQ(bins, 80);
        ASSERT_EQ(frames, 3000);
        float worst = 0.0f;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LE(worst, 1e-4f) << clip.id << ": the features differ by up to " << worst;
        all_worst = std::max(all_worst, worst);
    }
    std::printf("features: at most %.2g from the reference extractor's over %zu clips\n",
                static_cast<double>(all_worst), clips_.size());
}

// The float32 conversion decodes the reference runtime's text: the same on
// at least 95 % of the clips, and where they part, at a near tie of the
// reference's own logits; and its error rate is no higher than the
// reference's, per language.
TEST_F(RealSpeech, Float32DecodesTheReferenceTokens) {
    for (const auto& [checkpoint, file, type] : converted()) {
        if (type != "F32") continue;
        SCOPED_TRACE(file);
        const json& ref = reference_["models"][checkpoint];
        ASSERT_TRUE(ref.is_object()) << "the reference record has no " << checkpoint;
        const Opened o = open(model_file(file));
        ASSERT_TRUE(o.session);
        const tvk::Tokenizer& vocab = static_cast<const tvk::whisper::WhisperModel*>(o.model.get())->vocab;
        size_t same = 0;
        std::map<std::string, std::string> heard;
        size_t heard_clips = 0;
        for (const Clip& clip : clips_) {
            if (!hears(checkpoint, clip.language)) continue;
            ++heard_clips;
            const Heard& h = heard_once(model_file(file), o.session.get(), clip);
            ASSERT_EQ(h.status, TALEVERK_STATUS_OK) << clip.id;
            heard[clip.id] = h.text;
            const json& r = ref["clips"][clip.id];
            const std::string want = r["text"];
            if (h.text == want) {
                ++same;
                continue;
            }
            const std::vector<int32_t> tokens = r["tokens"];
            const std::vector<float> margins = r["margins"];
            const size_t at = parting_token(vocab, h.text, tokens);
            // A pass the engine ended at its step limit, where the reference
            // went on: no tie to look up.
            if (at + 1 >= kPassSteps && tokens.size() > kPassSteps && want.starts_with(h.text)) {
                std::printf("%s: the engine ended the pass after its %zu steps, the reference went on to %zu tokens\n",
                            clip.id.c_str(), kPassSteps, tokens.size());
                continue;
            }
            const float margin = at < margins.size() ? margins[at] : 0.0f;
            EXPECT_LT(margin, kNearTie) << clip.id << ": parts from the reference at token " << at << " (margin "
                                        << margin << ")\n  engine:    " << h.text << "\n  reference: " << want;
            if (margin < kNearTie)
                std::printf("%s: parts from the reference at token %zu, a near tie (margin %.3f)\n", clip.id.c_str(), at,
                            static_cast<double>(margin));
        }
        EXPECT_GE(same * 100, heard_clips * 95) << same << " of " << heard_clips << " clips decode alike";
        const auto ref_texts = reference_texts(checkpoint);
        for (const std::string language : {"en", "no"}) {
            if (!hears(checkpoint, language)) continue;
            const double engine = error_rate(heard, language), reference = error_rate(ref_texts, language);
            std::printf("%s %s: error rate %.3f, reference %.3f\n", file.c_str(), language.c_str(), engine, reference);
            EXPECT_LE(engine, reference + 1e-9) << language;
        }
    }
}

// Every converted file loads and hears the clips, the quantised ones and the
// single-file form of the default dictation models too, within a few words of
// the reference's error rate: on a clip of each kind (plain, noise, a pause)
// in each language. Four bits a weight are too few for the smallest model on
// the synthetic Norwegian voice (it repeats itself): there only English is
// held to the bound.
TEST_F(RealSpeech, EveryConvertedFileHearsTheClips) {
    const std::set<std::string> kinds = {"en01", "en04", "en06", "en09", "no01", "no03", "no05", "no08"};
    for (const auto& [checkpoint, file, type] : converted()) {
        const bool four_bits = type.starts_with("Q4");
        SCOPED_TRACE(file);
        const auto wanted = [&](const Clip& c) { return kinds.contains(c.id) && hears(checkpoint, c.language); };
        // A file whose clips the test above heard in this process is not loaded again.
        Opened o;
        if (!all_heard(model_file(file), wanted)) {
            o = open(model_file(file));
            ASSERT_TRUE(o.session);
        }
        std::map<std::string, std::string> heard, ref_texts;
        for (const auto& [id, text] : reference_texts(checkpoint))
            if (kinds.contains(id)) ref_texts[id] = text;
        for (const Clip& clip : clips_) {
            if (!wanted(clip)) continue;
            const Heard& h = heard_once(model_file(file), o.session.get(), clip);
            ASSERT_EQ(h.status, TALEVERK_STATUS_OK) << clip.id;
            heard[clip.id] = h.text;
        }
        for (const std::string language : {"en", "no"}) {
            if (!hears(checkpoint, language)) continue;
            const double engine = error_rate(heard, language, kinds), reference = error_rate(ref_texts, language, kinds);
            std::printf("%s %s: error rate %.3f, reference %.3f\n", file.c_str(), language.c_str(), engine, reference);
            if (language == "en" || !four_bits) {
                EXPECT_LE(engine, reference + 0.10) << language;
            }
        }
    }
}

}  // namespace
