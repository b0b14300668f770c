// Whisper's per-token rules, compression ratio, segments and raw text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/token_rules.h"

using namespace tvk::whisper;

namespace {

// Ids from B up to V are timestamps: 1501 of them in steps of 0.02 s, so they run from 0.00 to
// 30.00 s. NO_TS sits directly below B, and the plain text ids used here lie below E.
constexpr int32_t V = 51865, B = 50364, E = 50257, NO_TS = 50363;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rounding matters because a quotient such as 1.2 / 0.02 may land just under 60 in floating point,
// and truncation would then give the neighbouring id. ts(1.2) is 50424.
int32_t ts(double seconds) { return B + static_cast<int32_t>(std::lround(seconds / 0.02)); }

class TokenRules : public ::testing::Test {
protected:
    void SetUp() override {
        // One piece for each id below E, with distinct filler, so that only ids 1 to 3 carry text
        // the tests compare.
        std::vector<std::string> pieces(50257);
        for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = "x" + std::to_string(i);
        pieces[1] = "\xC4\xA0hei";      // "Ġhei": a leading space in GPT-2 bytes
        pieces[2] = "\xC4\xA0verden";
        pieces[3] = "!";
        ASSERT_EQ(vocab_.set_pieces(pieces, -1, E, E, -1), 0);
        vocab_.kind = tvk::TokenizerKind::ByteLevel;
    }
    // Which ids remain finite after the rules; text logits are high enough
    // that the timestamp-mass rule stays out of the way.
    std::vector<float> masked(const std::vector<int32_t>& tokens, int32_t initial = 50) {
        std::vector<float> l(V, 0.0f);
        // With timestamps at 0, their summed mass is ln(1501), about 7.3, which stays below a
        // single text logit of 10.
        std::fill(l.begin(), l.begin() + B, 10.0f);
        apply_timestamp_rules(l, tokens, true, NO_TS, B, V, E, initial);
        return l;
    }
    // A barred token has its logit set to minus infinity, so finite means still selectable.
    static bool open(const std::vector<float>& l, int32_t id) { return std::isfinite(l[static_cast<size_t>(id)]); }
    tvk::Tokenizer vocab_;
};

TEST_F(TokenRules, TimestampRules) {
    {
        SCOPED_TRACE("first token: a timestamp of at most 1.00 s");
        // The default cap of 50 steps is 50 * 0.02 = 1.00 s, hence 1.02 s is the first barred
        // start. A cap of -1 lifts the limit, and 0 leaves only <|0.00|>.
        const auto l = masked({});
        EXPECT_FALSE(open(l, 1));
        EXPECT_FALSE(open(l, E));
        EXPECT_FALSE(open(l, NO_TS));
        EXPECT_TRUE(open(l, ts(0.0)));
        EXPECT_TRUE(open(l, ts(1.0)));
        EXPECT_FALSE(open(l, ts(1.02)));
        EXPECT_TRUE(open(masked({}, -1), ts(29.0)));
        EXPECT_FALSE(open(masked({}, 0), ts(0.02)));
    }
    {
        SCOPED_TRACE("after <|0.00|> T1 <|1.20|>: E or a timestamp of 1.20 s or later");
        // The last timestamp closes a segment and has no partner yet. The same time stays open
        // because the next segment may start exactly where this one ended.
        const auto l = masked({ts(0.0), 1, ts(1.2)});
        EXPECT_FALSE(open(l, 2));
        EXPECT_TRUE(open(l, E));
        EXPECT_FALSE(open(l, ts(1.18)));
        EXPECT_TRUE(open(l, ts(1.2)));
        EXPECT_TRUE(open(l, ts(5.0)));
    }
    {
        SCOPED_TRACE("after a pair, text must follow");
        const auto l = masked({ts(0.0), 1, ts(1.2), ts(1.2)});
        EXPECT_TRUE(open(l, 2));
        EXPECT_FALSE(open(l, ts(1.2)));
        EXPECT_FALSE(open(l, ts(3.0)));
    }
    {
        SCOPED_TRACE("timestamps never decrease after text");
        // Here the last timestamp opened the segment, so repeating it is barred: the segment would
        // have no length.
        const auto l = masked({ts(0.0), 1, 2});
        EXPECT_FALSE(open(l, ts(0.0)));
        EXPECT_TRUE(open(l, ts(0.02)));
        EXPECT_TRUE(open(l, 3));
    }
    {
        SCOPED_TRACE("timestamp mass above the best text token forces a timestamp");
        std::vector<float> l(V, -10.0f);
        l[5] = 0.0f;
        // Each timestamp alone loses to token 5, but together they reach ln(1501) - 3, about 4.3,
        // against 0. The rule compares the sum with the best single text token.
        for (int32_t i = B; i < V; ++i) l[static_cast<size_t>(i)] = -3.0f;  // 1501 * e^-3 > e^0
        apply_timestamp_rules(l, {ts(0.0), 1}, true, NO_TS, B, V, E, 50);
        EXPECT_FALSE(open(l, 5));
        EXPECT_TRUE(open(l, ts(2.0)));
    }
    std::vector<float> untouched(V, 0.0f);
    apply_timestamp_rules(untouched, {}, false, NO_TS, B, V, E, 50);
    EXPECT_TRUE(open(untouched, NO_TS));
}

TEST_F(TokenRules, GreedySamplingAndLogProbabilities) {
    std::vector<float> l = {1.0f, 3.0f, 3.0f, -kInf, 0.5f};
    float lp = 0;
    EXPECT_EQ(choose_greedy(l, lp), 1);  // first of the ties
    // z is about 44.5, so the expected log-probability is 3 - 3.80 = -0.80. The masked entry adds
    // nothing.
    const double z = std::exp(1.0) + 2 * std::exp(3.0) + std::exp(0.5);
    EXPECT_NEAR(lp, 3.0 - std::log(z), 1e-6);
    EXPECT_EQ(choose_greedy({}, lp), 0);
    EXPECT_EQ(lp, -kInf);

    // The log-probability of a sampled token comes from softmax(l / T).
    const double z_half = std::exp(2.0) + 2 * std::exp(6.0) + std::exp(1.0);
    EXPECT_NEAR(token_logprob(l, 4, 0.5f), 1.0 - std::log(z_half), 1e-6);
    // Temperature 0 must not divide: it gives the unscaled softmax, the same z as the greedy
    // choice.
    EXPECT_NEAR(token_logprob(l, 4, 0.0f), 0.5 - std::log(z), 1e-6);
    EXPECT_EQ(token_logprob(l, 3, 0.5f), -kInf);
    // Id 5 is one past the five logits and yields minus infinity, like a masked token.
    EXPECT_EQ(token_logprob(l, 5, 0.5f), -kInf);

    // Sampling follows the weights and is repeatable from a seed.
    std::vector<double> scratch;
    // Equal seeds must stay in step draw for draw, even though both calls share one scratch
    // buffer.
    std::mt19937 a(7), b(7);
    std::vector<int> counts(5, 0);
    for (int i = 0; i < 2000; ++i) {
        const int32_t x = sample_token(l, a, scratch, 1.0f);
        EXPECT_EQ(x, sample_token(l, b, scratch, 1.0f));
        ++counts[static_cast<size_t>(x)];
    }
    EXPECT_EQ(counts[3], 0);
    // The expected share is 20.1 / 44.5, about 0.45. The tolerance is over four standard
    // deviations for 2000 draws.
    EXPECT_NEAR(counts[1] / 2000.0, std::exp(3.0) / z, 0.05);
    EXPECT_EQ(sample_token({-kInf, -kInf}, a, scratch, 1.0f), 0);
}

TEST_F(TokenRules, PassBookkeepingAndCompressionRatio) {
    std::vector<int32_t> tokens, text;
    // All six ids enter the token list, but only 1 and 50256, the last id below E, count as text.
    for (int32_t id : {ts(0.0), 1, 50256, E, ts(1.0), -1}) append_pass_token(tokens, text, B, V, id);
    EXPECT_EQ(tokens.size(), 6u);
    EXPECT_EQ(text, (std::vector<int32_t>{1, 50256}));

    EXPECT_EQ(compression_ratio({}, V), 0.0f);
    const std::vector<int32_t> repeated(300, 1234);
    EXPECT_GT(compression_ratio(repeated, V), 10.0f);
    std::vector<int32_t> varied(120);
    std::mt19937 rng(3);
    for (int32_t& t : varied) t = static_cast<int32_t>(rng() % 50000);
    EXPECT_LT(compression_ratio(varied, V), 2.4f);
}

TEST_F(TokenRules, Segments) {
    // Frames last 10 ms, so a full window of 3000 is 30 s; advance is counted in frames too.
    const int32_t F = 3000;
    {
        SCOPED_TRACE("two closed segments, single ending");
        const auto w = build_segments({ts(0.0), 1, ts(1.0), ts(1.0), 2, ts(2.5)}, vocab_, 0, F, true, B, V);
        ASSERT_EQ(w.segments.size(), 2u);
        EXPECT_EQ(w.segments[0].text, "hei");
        EXPECT_EQ(w.segments[0].t0_ms, 0);
        EXPECT_EQ(w.segments[0].t1_ms, 1000);
        EXPECT_EQ(w.segments[1].text, "verden");
        EXPECT_EQ(w.segments[1].t0_ms, 1000);
        EXPECT_EQ(w.segments[1].t1_ms, 2500);
        EXPECT_EQ(w.advance, F);
    }
    {
        SCOPED_TRACE("an unfinished last segment is decoded again in the next window");
        // The closing pair at 1.00 s sets the advance to 100 frames, relative to the window, while
        // the 5000 ms offset shifts only the segment times. Token 2 is left out of the lists, as
        // it will be decoded again.
        const auto w = build_segments({ts(0.0), 1, ts(1.0), ts(1.0), 2}, vocab_, 5000, F, true, B, V);
        ASSERT_EQ(w.segments.size(), 1u);
        EXPECT_EQ(w.segments[0].t0_ms, 5000);
        EXPECT_EQ(w.segments[0].t1_ms, 6000);
        ASSERT_EQ(w.token_lists.size(), 1u);
        EXPECT_EQ(w.token_lists[0], (std::vector<int32_t>{ts(0.0), 1, ts(1.0), ts(1.0)}));
        EXPECT_EQ(w.advance, 100);
    }
    {
        SCOPED_TRACE("no timestamps at all");
        const auto w = build_segments({1, 2}, vocab_, 0, 2000, true, B, V);
        ASSERT_EQ(w.segments.size(), 1u);
        EXPECT_EQ(w.segments[0].text, "hei verden");
        EXPECT_EQ(w.segments[0].t1_ms, 2000 * 10);
        EXPECT_EQ(w.advance, 2000);
    }
    {
        SCOPED_TRACE("the end search passes over <|0.00|>");
        // Taking the final <|0.00|> as the end would put it before the start at 3.00 s.
        const auto w = build_segments({ts(3.0), 1, ts(0.0)}, vocab_, 0, F, true, B, V);
        ASSERT_EQ(w.segments.size(), 1u);
        EXPECT_EQ(w.segments[0].t1_ms, 3000);
    }
    {
        SCOPED_TRACE("without timestamps wanted: token lists only");
        const auto w = build_segments({1, 2}, vocab_, 0, F, false, B, V);
        EXPECT_TRUE(w.segments.empty());
        EXPECT_EQ(w.token_lists.size(), 1u);
    }
    EXPECT_TRUE(build_segments({}, vocab_, 0, F, true, B, V).token_lists.empty());
}

TEST_F(TokenRules, RawTextWritesTimestampsOut) {
    // Raw text keeps the leading space of a piece, whereas segment_text trims it and drops the
    // timestamps.
    EXPECT_EQ(raw_text_with_timestamps(vocab_, {ts(0.0), 1, 3, ts(1.5)}, B), "<|0.00|> hei!<|1.50|>");
    EXPECT_EQ(segment_text({ts(0.0), 1, 2, ts(1.0)}, 0, 4, vocab_, B), "hei verden");
    EXPECT_EQ(segment_text({ts(0.0), ts(1.0)}, 0, 2, vocab_, B), "");
}

}  // namespace
