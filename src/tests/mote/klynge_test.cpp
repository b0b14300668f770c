// Speaker clustering: the orderings, the cut, the speaker choice, the turns,
// and the chain against a naive average-linkage reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sorvi/mote/talerskille/klynge.h"

using namespace sorvi::mote::talerskille::klynge;

namespace {

// Two-dimensional unit vectors at an angle: the cosine distance of two is
// 1 - cos(difference).
std::vector<float> at_angle(double radians) { return {float(std::cos(radians)), float(std::sin(radians))}; }

// Windows of `seconds` each, one after another with `gap` between them.
std::vector<Window> windows_of(const std::vector<double>& seconds, double gap = 1.0) {
    std::vector<Window> w;
    double t = 0;
    for (double s : seconds) {
        w.push_back({t, t + s});
        t += s + gap;
    }
    return w;
}

// Average linkage done the slow way: merge the closest pair of clusters
// (mean of the original distances) while it lies within the cut.
std::vector<std::uint64_t> naive_labels(const std::vector<std::vector<float>>& e) {
    const std::size_t n = e.size();
    std::vector<std::vector<float>> u;
    for (const auto& v : e) u.push_back(normalize(v));
    auto d = [&](std::size_t i, std::size_t j) {
        double s = 0;
        for (std::size_t k = 0; k < u[i].size(); ++k) s += double(u[i][k]) * u[j][k];
        return 1.0 - s;
    };
    std::vector<std::vector<std::size_t>> cl;
    for (std::size_t i = 0; i < n; ++i) cl.push_back({i});
    for (;;) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t ba = 0, bb = 0;
        for (std::size_t a = 0; a < cl.size(); ++a)
            for (std::size_t b = a + 1; b < cl.size(); ++b) {
                double s = 0;
                for (auto i : cl[a])
                    for (auto j : cl[b]) s += d(i, j);
                s /= double(cl[a].size() * cl[b].size());
                if (s < best) best = s, ba = a, bb = b;
            }
        if (cl.size() < 2 || best > 0.6) break;
        cl[ba].insert(cl[ba].end(), cl[bb].begin(), cl[bb].end());
        cl.erase(cl.begin() + std::ptrdiff_t(bb));
    }
    std::vector<std::uint64_t> labels(n);
    for (std::size_t c = 0; c < cl.size(); ++c)
        for (auto i : cl[c]) labels[i] = c;
    return relabel_by_first_appearance(labels);
}

}  // namespace

TEST(ClusterOrders, NormaliseRelabelAndBothOrders) {
    EXPECT_EQ(normalize({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(normalize({}).empty());
    EXPECT_EQ(relabel_by_first_appearance({7, 7, 2, 9, 2}), (std::vector<std::uint64_t>{0, 0, 1, 2, 1}));
    EXPECT_EQ(order_by_speech({12.5, 40.0, 12.5}), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(order_by_start({{3.0, 4}, {1.0, 2}, {1.0, 3}}), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_TRUE(relabel_by_first_appearance({}).empty());
    EXPECT_TRUE(order_by_speech({}).empty());
    EXPECT_TRUE(order_by_start({}).empty());
}

TEST(ClusterSpeakers, TheCutSpeakerChoiceAndTurns) {
    EXPECT_TRUE(cluster_speakers({}, {}).empty());
    EXPECT_TRUE(cluster_speakers({{0, 1}}, {}).empty());
    EXPECT_EQ(cluster_speakers({{2, 3}}, {{1, 0}}), (std::vector<Taletur>{{2, 3, 1}}));

    // Exactly at the cut joins; just past it does not.
    const std::vector<std::vector<float>> at_cut{{1.0f, 0.0f}, {0.4f, float(std::sqrt(1 - 0.16))}};
    EXPECT_EQ(cut_labels(2, agglomerate({normalize(at_cut[0]), normalize(at_cut[1])})),
              (std::vector<std::uint64_t>{0, 0}));
    const std::vector<float> past{0.3999999f, float(std::sqrt(1 - 0.3999999 * 0.3999999))};
    EXPECT_EQ(cut_labels(2, agglomerate({normalize(at_cut[0]), normalize(past)})), (std::vector<std::uint64_t>{0, 1}));

    const auto a = at_angle(0), b = at_angle(M_PI / 2), c = at_angle(M_PI);
    struct Case {
        const char* name;
        std::vector<double> seconds;
        std::vector<std::vector<float>> emb;
        std::vector<std::uint32_t> voices;  // of the turns
    };
    const Case cases[] = {
        // 12 s and 8 s: only the first is a speaker.
        {"one speaker", {3, 3, 3, 3, 3, 3, 2}, {a, a, a, a, b, b, b}, {1}},
        // 12 s and 11 s: two voices, numbered by the first window heard.
        {"two speakers", {3, 3, 3, 3, 3, 3, 3, 2}, {b, b, b, b, a, a, a, a}, {1, 2}},
        // 4, 3 and 2 s: the longest alone.
        {"none reaches 10 s", {2, 2, 3, 2}, {a, a, b, c}, {1}},
        // Voices 1, 2, 1 give three turns.
        {"alternating", {3, 3, 3, 3, 3, 3, 3, 3}, {a, a, b, b, b, b, a, a}, {1, 2, 1}},
    };
    for (const auto& cs : cases) {
        auto w = windows_of(cs.seconds, 0.2);
        auto turns = cluster_speakers(w, cs.emb);
        std::vector<std::uint32_t> voices;
        for (const auto& t : turns) voices.push_back(t.voice);
        EXPECT_EQ(voices, cs.voices) << cs.name;
    }

    // 0.4 s apart joins, 0.5 s apart does not; an earlier start never moves the end back.
    EXPECT_EQ(cluster_speakers({{0, 1}, {1.4, 2}}, {a, a}), (std::vector<Taletur>{{0, 2, 1}}));
    EXPECT_EQ(cluster_speakers({{0, 1}, {1.5, 2}}, {a, a}), (std::vector<Taletur>{{0, 1, 1}, {1.5, 2, 1}}));
    EXPECT_EQ(cluster_speakers({{0, 5}, {1, 2}}, {a, a}), (std::vector<Taletur>{{0, 5, 1}}));
}

TEST(ClusterSpeakers, TheChainEqualsNaiveAverageLinkageAndEndsOnNaN) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 1.0f);
        const std::size_t dim = 8, n = 40;
        std::vector<std::vector<float>> centres(4, std::vector<float>(dim));
        for (auto& c : centres)
            for (auto& v : c) v = g(rng);
        std::vector<std::vector<float>> e(n, std::vector<float>(dim));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < dim; ++k) e[i][k] = centres[i % 4][k] + 0.6f * g(rng);
        std::vector<std::vector<float>> u;
        for (const auto& v : e) u.push_back(normalize(v));
        EXPECT_EQ(cut_labels(n, agglomerate(u)), naive_labels(e)) << "seed " << seed;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> bad{{nan, 1}, {1, 0}, {nan, nan}, {0, 1}};
    auto turns = cluster_speakers(windows_of({3, 3, 3, 3}), bad);
    EXPECT_FALSE(turns.empty());
}
