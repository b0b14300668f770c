// Voice-activity sessions through the C interface on the stand-in "tvk_vad"
// architecture, and the diarisation and language-label helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "handles.h"
#include "log_capture.h"
#include "roles.h"
#include "stream_arch.h"
#include "temp_dir.h"
#include "vad_arch.h"

using namespace tvk::fixtures;

namespace {

struct VadSessionFree {
    void operator()(taleverk_vad_session* s) const { taleverk_vad_session_free(s); }
};
using VadPtr = std::unique_ptr<taleverk_vad_session, VadSessionFree>;

class Vad : public ::testing::Test {
protected:
    // Sessions are freed before the models they were opened on. Members are destroyed only after
    // this call, so the scoped architectures still exist while both vectors are emptied.
    void TearDown() override {
        vads_.clear();
        models_.clear();
    }
    // The file name uses the number of models held so far (m0.gguf, m1.gguf), so loads within one
    // test do not overwrite each other. The fixture keeps ownership, and the returned pointer is
    // good until TearDown.
    taleverk_model* load(GgufBuilder b) {
        const std::string path = b.write(dir_.file("m" + std::to_string(models_.size()) + ".gguf"));
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), 0);
        models_.emplace_back(m);
        return m;
    }
    // Every call writes and loads a model of its own. The default window matches the 512-sample
    // blocks of ramp(), so one block makes one window.
    taleverk_vad_session* session(uint32_t window = 512) {
        taleverk_vad_session* s = nullptr;
        EXPECT_EQ(taleverk_vad_session_init(load(vad_model(window)), nullptr, &s), 0);
        vads_.emplace_back(s);
        return s;
    }
    // The init call has to come first: the library checks struct_size and answers 14 when it is
    // too small.
    static taleverk_vad_result result(const taleverk_vad_session* s) {
        taleverk_vad_result r;
        taleverk_vad_result_init(&r);
        EXPECT_EQ(taleverk_vad_get_result(s, &r), 0);
        return r;
    }
    // Copies the values out of the session. A null pointer, which the library gives after a feed
    // that completed no window, becomes an empty vector.
    static std::vector<float> probs(const taleverk_vad_session* s) {
        const taleverk_vad_result r = result(s);
        const float* p = taleverk_vad_probs(s);
        return p == nullptr ? std::vector<float>{} : std::vector<float>(p, p + r.n_probs);
    }

    ScopedVadArch vad_arch_;
    ScopedStreamArch stream_arch_;
    TempDir dir_;
    LogCapture log_;
    std::vector<tvk::ModelPtr> models_;
    std::vector<VadPtr> vads_;
};

// Window k of 512 samples holds the value 0.01 * (k + 1).
std::vector<float> ramp(int windows) {
    std::vector<float> x;
    for (int k = 0; k < windows; ++k) x.insert(x.end(), 512, 0.01f * static_cast<float>(k + 1));
    return x;
}

}  // namespace

TEST_F(Vad, WindowsAcrossFeeds) {
    taleverk_vad_session* s = session();
    const std::vector<float> x = ramp(4);
    // 1000 samples make one window of 512 and leave 488 pending. The next 100 bring that to 588: a
    // second window, with 76 left.
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 1000), 0);
    EXPECT_EQ(result(s).n_probs, 1);
    EXPECT_EQ(result(s).frame_offset, 0);
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data() + 1000, 100), 0);  // 488 pending + 100
    EXPECT_EQ(result(s).frame_offset, 1);
    ASSERT_EQ(probs(s).size(), 1u);
    // Window 1 holds only 0.02, and the 1000 says one window came before it. Blocks differ by
    // 0.01, so a tolerance of 0.001 still tells them apart.
    EXPECT_NEAR(probs(s)[0], 1000.0f + 0.02f, 1e-3f);
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data() + 1100, 436), 0);  // 76 pending + 436 = one window
    EXPECT_EQ(result(s).frame_offset, 2);
    EXPECT_NEAR(probs(s)[0], 2000.0f + 0.03f, 1e-3f);

    // A feed of no samples succeeds but clears the previous probabilities, and the offset moves on
    // to 3, the index of the next window.
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 0), 0);
    EXPECT_EQ(taleverk_vad_probs(s), nullptr);
    EXPECT_EQ(result(s).frame_offset, 3);
    EXPECT_EQ(taleverk_vad_stream_feed(s, nullptr, 0), 0);

    // Resets are compared as a difference, since opening the session already runs the reset hook.
    const int resets = vad_knobs().resets;
    taleverk_vad_stream_reset(s);
    EXPECT_EQ(vad_knobs().resets, resets + 1);
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 2048), 0);
    EXPECT_EQ(result(s).frame_offset, 0);
    const std::vector<float> p = probs(s);
    ASSERT_EQ(p.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], 1000.0f * k + 0.01f * (k + 1), 1e-3f);
}

TEST_F(Vad, RefusalsAndRecords) {
    taleverk_model* asr = load(stream_model());
    taleverk_model* vad = load(vad_model(256));
    taleverk_vad_session* s = nullptr;
    EXPECT_EQ(taleverk_vad_session_init(vad, nullptr, nullptr), 1);
    EXPECT_EQ(taleverk_vad_session_init(nullptr, nullptr, &s), 1);
    EXPECT_EQ(taleverk_vad_session_init(asr, nullptr, &s), 20);
    taleverk_vad_session_params sp;
    taleverk_vad_session_params_init(&sp);
    sp.struct_size = 11;
    EXPECT_EQ(taleverk_vad_session_init(vad, &sp, &s), 14);
    // The record is initialised again so that the bad struct_size cannot hide the refusal of the
    // negative thread count.
    taleverk_vad_session_params_init(&sp);
    sp.n_threads = -1;
    EXPECT_EQ(taleverk_vad_session_init(vad, &sp, &s), 1);
    EXPECT_EQ(s, nullptr);
    // Opening a session runs the reset hook. Its exception must come back as status 8, with no
    // session handed out.
    vad_knobs().reset_throws = true;
    EXPECT_EQ(taleverk_vad_session_init(vad, nullptr, &s), 8);
    EXPECT_EQ(s, nullptr);
    vad_knobs().reset_throws = false;

    taleverk_vad_info info;
    taleverk_vad_info_init(&info);
    EXPECT_EQ(taleverk_vad_get_info(vad, &info), 0);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.window_samples, 256);
    EXPECT_EQ(taleverk_vad_get_info(asr, &info), 20);
    EXPECT_EQ(taleverk_vad_get_info(nullptr, &info), 1);
    info.struct_size = 15;
    EXPECT_EQ(taleverk_vad_get_info(vad, &info), 14);

    // The record still holds -1 from the refused call, so this field must be set before the
    // session can open.
    sp.n_threads = 2;
    ASSERT_EQ(taleverk_vad_session_init(vad, &sp, &s), 0);
    vads_.emplace_back(s);
    std::vector<float> x(600, 0.5f);
    EXPECT_EQ(taleverk_vad_stream_feed(nullptr, x.data(), 600), 1);
    EXPECT_EQ(taleverk_vad_stream_feed(s, x.data(), -1), 1);
    EXPECT_EQ(taleverk_vad_stream_feed(s, nullptr, 5), 1);
    // One NaN among 600 samples refuses the whole feed.
    x[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(taleverk_vad_stream_feed(s, x.data(), 600), 1);

    taleverk_vad_result r;
    taleverk_vad_result_init(&r);
    r.struct_size = 27;
    EXPECT_EQ(taleverk_vad_get_result(s, &r), 14);
    // The record still has the size refused just above, so status 1 shows that the null session is
    // noticed before the size.
    EXPECT_EQ(taleverk_vad_get_result(nullptr, &r), 1);
    taleverk_vad_segment seg;
    taleverk_vad_segment_init(&seg);
    // The 9s prove on the first pass that the call writes the zeros itself. An index without a
    // segment, negative ones included, is a success with an empty segment.
    seg.start = seg.end = 9;
    for (int32_t i : {-1, 0, 5}) {
        EXPECT_EQ(taleverk_vad_get_segment(s, i, &seg), 0);
        EXPECT_EQ(seg.start, 0);
        EXPECT_EQ(seg.end, 0);
    }
    EXPECT_EQ(taleverk_vad_get_segment(s, 0, nullptr), 1);
    seg.struct_size = 23;
    EXPECT_EQ(taleverk_vad_get_segment(s, 0, &seg), 14);
    EXPECT_EQ(taleverk_vad_probs(nullptr), nullptr);
    taleverk_vad_session_free(nullptr);
    taleverk_vad_stream_reset(nullptr);
}

TEST_F(Vad, AFailedFeedLeavesTheSessionReset) {
    taleverk_vad_session* s = session();
    const std::vector<float> x = ramp(3);
    // One window is done and 188 samples stay pending, so the failing feed has 588 samples and
    // does reach the processing step.
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 700), 0);
    vad_knobs().process_status = 8;
    EXPECT_EQ(taleverk_vad_stream_feed(s, x.data() + 700, 400), 8);
    EXPECT_EQ(taleverk_vad_probs(s), nullptr);
    // The test never clears process_status, yet this feed must succeed: the setting does not
    // outlast the failed call.
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 512), 0);
    EXPECT_EQ(result(s).frame_offset, 0);
    EXPECT_NEAR(probs(s).at(0), 0.01f, 1e-4f);  // no pending samples, fresh state

    vad_knobs().process_throws = true;
    EXPECT_EQ(taleverk_vad_stream_feed(s, x.data(), 512), 8);
    vad_knobs().process_throws = false;
    // The feed before the throw had used window 0, so an offset of 0 here can only come from a
    // reset.
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 512), 0);
    EXPECT_EQ(result(s).frame_offset, 0);

    // A reset that throws is repeated by the next feed.
    vad_knobs().reset_throws = true;
    // This call returns nothing, so the warning in the log is the only sign that the hook threw.
    taleverk_vad_stream_reset(s);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN, "taleverk_vad_stream_reset: caught backend exception during teardown: vad reset failure"));
    vad_knobs().reset_throws = false;
    // Counted after the failed attempt, so the one extra reset belongs to the feed below.
    const int resets = vad_knobs().resets;
    ASSERT_EQ(taleverk_vad_stream_feed(s, x.data(), 512), 0);
    EXPECT_EQ(vad_knobs().resets, resets + 1);
    EXPECT_EQ(result(s).frame_offset, 0);
    EXPECT_NEAR(probs(s).at(0), 0.01f, 1e-4f);
}

TEST(SpeakerSegments, RunsAboveOneHalfGroupedBySpeaker) {
    const float one[] = {0.6f, 0.7f, 0.2f, 0.9f};
    std::vector<tvk::SpeakerSegmentEntry> out;
    // Frames 0 and 1 join into 0 to 160 ms. Frame 3 is still on when the data ends, and its run is
    // closed at 4 * 80 = 320 ms.
    tvk::activity_to_speaker_segments(one, 4, 1, 80.0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].t0_ms, 0);
    EXPECT_EQ(out[0].t1_ms, 160);
    EXPECT_EQ(out[1].t0_ms, 240);
    EXPECT_EQ(out[1].t1_ms, 320);
    EXPECT_TRUE(std::isnan(out[0].confidence));

    // Frame-major, two speakers; 0.5 itself is off; 12.5 ms frames round.
    const float two[] = {0.9f, 0.1f, 0.5f, 0.8f, 0.6f, 0.8f};
    // Speaker 0 is on in frames 0 and 2, speaker 1 in frames 1 and 2. The edges 12.5 and 37.5 ms
    // round up to 13 and 38. The two entries left in out from the first call are replaced.
    tvk::activity_to_speaker_segments(two, 3, 2, 12.5, out);
    ASSERT_EQ(out.size(), 3u);
    const int64_t want[3][3] = {{0, 0, 13}, {0, 25, 38}, {1, 13, 38}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].speaker_id, want[i][0]);
        EXPECT_EQ(out[i].t0_ms, want[i][1]);
        EXPECT_EQ(out[i].t1_ms, want[i][2]);
    }
}

TEST(LabelTable, CodesNamesAndAliases) {
    LogCapture logs;
    tvk::LabelTable t;
    // An alias gets the index of its code: "no" stands for "nb", which is entry 1.
    ASSERT_EQ(tvk::LabelTable::build({"en", "nb"}, {"English", "Norsk bokmål"}, {"no=nb"}, "langid", t), 0);
    EXPECT_EQ(t.index.at("no"), 1);
    EXPECT_EQ(t.index.at("en"), 0);
    const struct {
        std::vector<std::string> codes, names, aliases;
        std::string line;
    } bad[] = {
        {{}, {}, {}, "langid: label table: 0 codes vs 0 names"},
        {{"en"}, {"English", "x"}, {}, "langid: label table: 1 codes vs 2 names"},
        {{"en", ""}, {"a", "b"}, {}, "langid: label table: empty code at index '1'"},
        {{"en", "en"}, {"a", "b"}, {}, "langid: label table: duplicate code 'en'"},
        {{"en", "nb"}, {"a", "b"}, {"nb=en"}, "langid: label table: alias collides with a code or another alias 'nb=en'"},
        {{"en", "nb"}, {"a", "b"}, {"no=nb", "no=en"}, "langid: label table: alias collides with a code or another alias 'no=en'"},
        {{"en", "nb"}, {"a", "b"}, {"no="}, "langid: label table: malformed alias (want alias=code) 'no='"},
        {{"en", "nb"}, {"a", "b"}, {"=nb"}, "langid: label table: malformed alias (want alias=code) '=nb'"},
        {{"en", "nb"}, {"a", "b"}, {"no"}, "langid: label table: malformed alias (want alias=code) 'no'"},
        {{"en", "nb"}, {"a", "b"}, {"no=nn"}, "langid: label table: alias names an unknown code 'no=nn'"},
        {{"en", "nb"}, {"a", "b"}, {"no=nb", "nob=no"}, "langid: label table: alias names an unknown code 'nob=no'"},
    };
    // An alias must point at a code, not at another alias, hence the refusal of "nob=no". The
    // table t is passed to every failing build and must keep the codes of the good one.
    for (const auto& c : bad) {
        logs.clear();
        EXPECT_EQ(tvk::LabelTable::build(c.codes, c.names, c.aliases, "langid", t), 4) << c.line;
        EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, c.line)) << c.line;
        EXPECT_EQ(t.codes, (std::vector<std::string>{"en", "nb"}));
    }
}
