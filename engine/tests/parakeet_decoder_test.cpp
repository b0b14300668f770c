// The transducer and CTC decoders on encoder arrays built in the test, with
// hand-set predictor and joint weights: the joint passes an encoder frame's
// first 11 values through as the token logits (the blank is 10) and the next
// 5 as the duration logits of [0, 1, 2, 3, 4]; the predictor adds 4 to the
// successor of tokens 5, 6 and 7 (6, 7, then the blank with duration 0).
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/parakeet.h"
#include "debug.h"
#include "guard.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "process_memory.h"
#include "temp_dir.h"
#include "test_skips.h"

using namespace tvk::fixtures;
using tvk::parakeet::DecodedToken;

namespace {

constexpr int32_t kBlank = 10, kWidth = 16;

// Successors the predictor favours: state slot i follows token 5 + i.
WeightFill hand_set(const std::string& head) {
    return [head](const std::string& name, const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        std::vector<float> v(n, 0.0f);
        const auto identity = [&](int64_t in, int64_t out) {
            for (int64_t o = 0; o < out && o < in; ++o) v[static_cast<size_t>(o * in + o)] = 1.0f;
        };
        if (name.find("norm") != std::string::npos && name.ends_with(".weight")) std::fill(v.begin(), v.end(), 1.0f);
        if (name.ends_with("running_var")) std::fill(v.begin(), v.end(), 1.0f);
        if (name == "joint.enc.weight" || name == "joint.out.weight") identity(ne[0], ne[1]);
        if (name == "head.ctc.weight") identity(ne[1], ne[2]);
        if (name == "pred.embed.weight")
            for (int s = 0; s < 3; ++s) v[static_cast<size_t>((5 + s) * 8 + s)] = 5.0f;
        if (name == "pred.lstm.0.Wx")
            for (int j = 0; j < 8; ++j) v[static_cast<size_t>((16 + j) * 8 + j)] = 1.0f;  // the cell gate
        if (name == "pred.lstm.0.bias")
            for (int j = 0; j < 8; ++j) v[j] = 10.0f, v[8 + j] = -10.0f, v[24 + j] = 10.0f;
        if (name == "joint.pred.weight") {
            const int64_t H = ne[0];
            const auto to = [&](int64_t unit, int64_t slot) { v[static_cast<size_t>(unit * H + slot)] = 5.25f; };
            to(6, 0);
            to(7, 1);
            to(kBlank, 2);
            if (head == "tdt") to(11, 2);  // duration 0 with the blank
        }
        return v;
    };
}

// One encoder frame: logit 2 (or `value`) for the token and the duration class.
std::vector<float> frame(int32_t token, int32_t duration_class = -1, float value = 2.0f) {
    std::vector<float> f(kWidth, 0.0f);
    if (token >= 0) f[static_cast<size_t>(token)] = value;
    if (duration_class >= 0) f[static_cast<size_t>(11 + duration_class)] = value;
    return f;
}

std::vector<float> frames(std::initializer_list<std::vector<float>> list) {
    std::vector<float> out;
    for (const auto& f : list) out.insert(out.end(), f.begin(), f.end());
    return out;
}

struct Tok {
    int32_t id, frame, duration;
    bool operator==(const Tok&) const = default;
    friend void PrintTo(const Tok& t, std::ostream* os) { *os << "{" << t.id << "@" << t.frame << " d" << t.duration << "}"; }
};

std::vector<Tok> plain(const std::vector<DecodedToken>& v) {
    std::vector<Tok> out;
    for (const DecodedToken& t : v) out.push_back({t.id, t.frame, t.duration});
    return out;
}

class ParakeetDecoder : public ::testing::Test {
protected:
    const tvk::parakeet::DecoderWeights& open(const std::string& head, std::function<void(GgufBuilder&)> edit = {}) {
        ParakeetDims d;
        d.head = head;
        d.n_layers = 1;
        d.joint_hidden = kWidth;
        GgufBuilder b = parakeet_gguf(d, parakeet_tensors(d, hand_set(head)));
        if (edit) edit(b);
        EXPECT_EQ(o_.open(b.write(dir_.file(head + ".gguf"))), 0);
        return o_.m().decoder;
    }
    tvk::parakeet::DecoderWeights& weights() { return const_cast<tvk::parakeet::DecoderWeights&>(o_.m().decoder); }
    TempDir dir_;
    tvk::fixtures::LogCapture log_;
    tvk_test::OpenModel o_;
};

TEST_F(ParakeetDecoder, TdtTokensFramesAndDurations) {
    const auto& w = open("tdt", [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 3); });
    // Token 1 of duration 0 repeats up to the frame's 3 symbols; token 2 lasts
    // 2 frames, so frame 2 is skipped; a blank of duration 0 moves on a frame
    // and charges the 2 unused symbols to the iteration count.
    const auto enc = frames({frame(1, 0), frame(2, 2), frame(9, 1), frame(kBlank, 0), frame(3, 1)});
    std::vector<DecodedToken> out;
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, enc.data(), 5, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 2}, {3, 4, 1}}));
    EXPECT_TRUE(log_.contains("decoder: 8 iters, 5 tokens, T_enc=5 "));
    EXPECT_GT(out[0].score, 0.0f);
    EXPECT_LT(out[0].score, 1.0f);

    // The predictor's successors at one frame, then the blank of duration 0
    // after 3 symbols: frame t + 1 and 7 iterations charged (10 symbols a frame).
    weights().max_symbols = 10;
    out.clear();
    log_.clear();
    const auto chain = frames({frame(5, 0, 1.0f), frame(-1)});
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, chain.data(), 2, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{5, 0, 0}, {6, 0, 0}, {7, 0, 0}}));
    EXPECT_TRUE(log_.contains("decoder: 20 iters, 3 tokens, T_enc=2 "));
}

TEST_F(ParakeetDecoder, TdtBudgetsAndTheIterationCap) {
    const auto& w = open("tdt");
    std::vector<DecodedToken> out;
    const auto blanks = frames({frame(kBlank, 0), frame(kBlank, 0)});
    // No symbol budget per frame and a blank of duration 0: the loop stops at 16 T + 1024.
    weights().max_symbols = 0;
    log_.clear();
    EXPECT_EQ(tvk::parakeet::decode_tdt(w, blanks.data(), 2, kWidth, 1, out), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "parakeet decoder: hit iteration cap (1056) — pathological logits or loop bug"));
    // A global budget of max_symbols x T: 0 decodes nothing, 2 stops after 6 symbols.
    weights().symbol_budget_global = true;
    out.clear();
    EXPECT_EQ(tvk::parakeet::decode_tdt(w, blanks.data(), 2, kWidth, 1, out), 0);
    EXPECT_TRUE(out.empty());
    weights().max_symbols = 2;
    const auto ones = frames({frame(1, 0), frame(1, 0), frame(1, 0)});
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, ones.data(), 3, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), std::vector<Tok>(6, Tok{1, 0, 0}));
    weights().symbol_budget_global = false;
    // Equal logits take the lowest index: token 0 with the first duration.
    weights().max_symbols = 1;
    out.clear();
    std::vector<float> flat(kWidth, 1.0f);
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, flat.data(), 1, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{0, 0, 0}}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float with_nan[] = {1.0f, nan, 0.5f, 1.0f};
    EXPECT_EQ(tvk::parakeet::argmax_first(with_nan, 4), 0);
    // Wrong widths and empty input.
    EXPECT_EQ(tvk::parakeet::decode_tdt(w, ones.data(), 1, 8, 1, out), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got 8, expected 16)"));
    EXPECT_EQ(tvk::parakeet::decode_tdt(w, nullptr, 1, kWidth, 1, out), TALEVERK_STATUS_INVALID_ARGUMENT);
}

TEST_F(ParakeetDecoder, TensorDumpsLeaveTheDecisions) {
    const auto& w = open("tdt");
    const auto enc = frames({frame(5, 1, 1.0f), frame(1, 2), frame(2, 1), frame(kBlank, 1)});
    std::vector<DecodedToken> plain_run, dumped;
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, enc.data(), 4, kWidth, 1, plain_run), 0);
    setenv("TALEVERK_DUMP_DIR", dir_.path().c_str(), 1);
    tvk::debug::reset_for_testing();
    tvk::debug::init_dump_dir();
    ASSERT_EQ(tvk::parakeet::decode_tdt(w, enc.data(), 4, kWidth, 1, dumped), 0);
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
    ASSERT_EQ(plain(dumped), plain(plain_run));
    for (size_t i = 0; i < dumped.size(); ++i) EXPECT_FLOAT_EQ(dumped[i].score, plain_run[i].score);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("dec.joint.0.f32")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("dec.lstm.0.h.0.json")));
}

TEST_F(ParakeetDecoder, RnntAndItsStreamingForm) {
    const auto& w = open("rnnt");
    std::vector<DecodedToken> out;
    // Ten symbols fill a frame.
    const auto ones = frames({frame(1), frame(kBlank)});
    ASSERT_EQ(tvk::parakeet::decode_rnnt(w, ones.data(), 2, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), std::vector<Tok>(10, Tok{1, 0, 1}));

    // The predictor's state decides frame 1 (a fresh state would emit token 0
    // on an empty frame), so a stream must carry it across chunks.
    const auto enc = frames({frame(5, -1, 1.0f), frame(-1), frame(1, -1, 8.0f)});
    std::vector<DecodedToken> whole;
    ASSERT_EQ(tvk::parakeet::decode_rnnt(w, enc.data(), 3, kWidth, 1, whole), 0);
    EXPECT_EQ(plain(whole).front(), (Tok{5, 0, 1}));
    EXPECT_EQ(whole.size(), 13u);  // 5, 6, 7, then ten 1s at frame 2
    tvk::parakeet::LstmState state;
    int32_t last = -1;
    std::vector<DecodedToken> streamed;
    ASSERT_EQ(tvk::parakeet::decode_rnnt_stream(w, enc.data(), 2, kWidth, state, last, 0, 1, streamed), 0);
    EXPECT_EQ(last, 7);
    ASSERT_EQ(tvk::parakeet::decode_rnnt_stream(w, enc.data() + 2 * kWidth, 1, kWidth, state, last, 2, 1, streamed), 0);
    EXPECT_EQ(plain(streamed), plain(whole));
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_FLOAT_EQ(streamed[i].score, whole[i].score);

    // Frames count from the chunk's absolute first frame.
    std::vector<DecodedToken> later;
    tvk::parakeet::LstmState fresh;
    last = -1;
    ASSERT_EQ(tvk::parakeet::decode_rnnt_stream(w, enc.data() + 2 * kWidth, 1, kWidth, fresh, last, 240, 1, later), 0);
    EXPECT_EQ(later.front().frame, 240);
    // A state of another shape starts over with no last token.
    tvk::parakeet::LstmState odd;
    tvk::parakeet::init_lstm_state(odd, 2, 8);
    odd.h[0][0] = 1.0f;
    last = 7;
    std::vector<DecodedToken> restarted;
    ASSERT_EQ(tvk::parakeet::decode_rnnt_stream(w, enc.data(), 2, kWidth, odd, last, 0, 1, restarted), 0);
    EXPECT_EQ(plain(restarted).front(), (Tok{5, 0, 1}));
    EXPECT_EQ(odd.h.size(), 1u);
}

TEST_F(ParakeetDecoder, StreamingNeedsTheRnntHead) {
    const auto& w = open("tdt");
    tvk::parakeet::LstmState state;
    int32_t last = -1;
    std::vector<DecodedToken> out;
    const auto enc = frames({frame(1, 1)});
    EXPECT_EQ(tvk::parakeet::decode_rnnt_stream(w, enc.data(), 1, kWidth, state, last, 0, 1, out),
              TALEVERK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head "
                         "is not RNN-T"));
}

TEST_F(ParakeetDecoder, CtcCollapsesRepeatsAndDropsBlanks) {
    const auto& w = open("ctc");
    std::vector<DecodedToken> out;
    const auto enc = frames({frame(5, -1, 3.0f), frame(5, -1, 3.0f), frame(kBlank, -1, 3.0f), frame(5, -1, 3.0f),
                             frame(7, -1, 3.0f), frame(7, -1, 3.0f)});
    ASSERT_EQ(tvk::parakeet::decode_ctc(w, enc.data(), 6, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{5, 0, 1}, {5, 3, 1}, {7, 4, 1}}));
    // The score is the class's soft-max probability at its first frame.
    const double p = std::exp(3.0) / (std::exp(3.0) + 10.0);
    EXPECT_NEAR(out[0].score, p, 1e-6);
    out.clear();
    log_.clear();
    const auto blanks = frames({frame(kBlank), frame(kBlank)});
    ASSERT_EQ(tvk::parakeet::decode_ctc(w, blanks.data(), 2, kWidth, 1, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log_.contains("emitted=0"));
    const std::vector<float> flat(kWidth, 0.0f);
    ASSERT_EQ(tvk::parakeet::decode_ctc(w, flat.data(), 1, kWidth, 1, out), 0);
    EXPECT_EQ(plain(out), (std::vector<Tok>{{0, 0, 1}}));
    EXPECT_EQ(tvk::parakeet::decode_ctc(w, flat.data(), 1, 8, 1, out), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 8, expected 16)"));
}

// Every allocation a decode makes (its graphs' contexts, their tensors, the
// CPU backend, the work buffers) meets the limit in some child: the sweep
// runs in a fresh process of this program, whose heap holds no free memory
// a decode could reuse; each child's allocations are the system's own page
// runs, and the headroom grows a page at a time until the decode goes
// through. Out of memory is status 7 wherever it strikes, as the C
// interface answers it.
TEST_F(ParakeetDecoder, ADecodeWithoutMemoryEndsWithStatusSeven) {
    if (!tvk_test::kAddressSpaceLimits) VOKRA_SKIP_HERE() << "an address-space limit does not reach this build's allocator";
    if (tvk_test::ran_fresh(std::chrono::seconds(120))) return;
    const auto enc = frames({frame(5, 1, 1.0f), frame(1, 2), frame(2, 1), frame(kBlank, 1)});
    const struct Case {
        const char* head;
        std::function<taleverk_status(const tvk::parakeet::DecoderWeights&, std::vector<DecodedToken>&)> decode;
    } cases[] = {
        {"tdt", [&](const auto& w, auto& out) { return tvk::parakeet::decode_tdt(w, enc.data(), 4, kWidth, 1, out); }},
        {"rnnt",
         [&](const auto& w, auto& out) { return tvk::parakeet::decode_rnnt(w, enc.data(), 4, kWidth, 1, out); }},
        {"rnnt",
         [&](const auto& w, auto& out) {
             tvk::parakeet::LstmState state;
             int32_t last = -1;
             return tvk::parakeet::decode_rnnt_stream(w, enc.data(), 4, kWidth, state, last, 0, 1, out);
         }},
    };
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const auto& w = open(c.head);
        int refused = 0;
        bool ran = false;
        for (size_t headroom = 0; !ran && headroom <= (size_t{16} << 20); headroom += page) {
            const tvk_test::ChildEnd end = tvk_test::run_child(std::chrono::seconds(30), [&] {
                mallopt(M_MMAP_THRESHOLD, 0);
                mallopt(M_TOP_PAD, 0);
                if (!tvk_test::limit_address_space(headroom)) return 252;
                std::vector<DecodedToken> out;
                return static_cast<int>(tvk::guarded("decode", [&] { return c.decode(w, out); }));
            });
            ASSERT_TRUE(end.exited) << headroom / page << " pages: ended by signal " << end.signal;
            ASSERT_TRUE(end.code == TALEVERK_STATUS_OK || end.code == TALEVERK_STATUS_OUT_OF_MEMORY)
                << headroom / page << " pages: status " << end.code;
            refused += end.code == TALEVERK_STATUS_OUT_OF_MEMORY ? 1 : 0;
            ran = end.code == TALEVERK_STATUS_OK;
        }
        EXPECT_GT(refused, 0);
        EXPECT_TRUE(ran);
    }
}

}  // namespace
