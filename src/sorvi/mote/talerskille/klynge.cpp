/*
 * Turns one embedding per speech window into numbered speaker turns, passing plain vectors from
 * stage to stage. `cluster_speakers` drives the work: it scales the embeddings to unit length, so
 * that a dot product is the cosine similarity, lets `agglomerate` list the merges and `cut_labels`
 * turn them into one label per window. Labels follow the input order of the windows until the last
 * stage, which sorts by start time and numbers the voices as they are first heard. Relabelling
 * keeps the labels dense from 0, which the per-cluster totals rely on as indices.
 */
#include "sorvi/mote/talerskille/klynge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace sorvi::mote::talerskille::klynge {

namespace {

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += double(a[i]) * double(b[i]);
    return s;
}

// The condensed upper triangle of an n × n matrix.
struct Condensed {
    std::size_t n;
    std::vector<float> d;
    explicit Condensed(std::size_t n_) : n(n_), d(n_ * (n_ - 1) / 2) {}
    // Either order of the indices works, but they must differ, as the diagonal is not stored. Rows
    // lie one after another: for n = 4 the pair (1, 3) is at 4 - 1 + 1 = 4, after 01, 02, 03 and
    // 12.
    float& at(std::size_t i, std::size_t j) {
        if (i > j) std::swap(i, j);
        return d[n * i - i * (i + 1) / 2 + (j - i - 1)];
    }
};

}  // namespace

std::vector<float> normalize(const std::vector<float>& embedding) {
    double sum = 0.0;
    for (float v : embedding) sum += double(v) * double(v);
    if (sum == 0.0) return embedding;
    const double len = std::sqrt(sum);
    std::vector<float> out(embedding.size());
    for (std::size_t i = 0; i < embedding.size(); ++i) out[i] = float(double(embedding[i]) / len);
    return out;
}

// A label's position in `seen` is its new number: 5, 2, 5, 7 becomes 0, 1, 0, 2.
std::vector<std::uint64_t> relabel_by_first_appearance(const std::vector<std::uint64_t>& labels) {
    std::vector<std::uint64_t> seen, out;
    out.reserve(labels.size());
    for (auto l : labels) {
        auto it = std::find(seen.begin(), seen.end(), l);
        if (it == seen.end()) {
            seen.push_back(l);
            it = seen.end() - 1;
        }
        out.push_back(std::uint64_t(it - seen.begin()));
    }
    return out;
}

std::vector<std::size_t> order_by_speech(const std::vector<double>& totals) {
    std::vector<std::size_t> idx(totals.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return totals[a] > totals[b]; });
    return idx;
}

std::vector<std::size_t> order_by_start(const std::vector<Window>& windows) {
    std::vector<std::size_t> idx(windows.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return windows[a].start < windows[b].start; });
    return idx;
}

// Follows a chain in which each cluster is the nearest neighbour of the one before, until the last
// two are nearest to each other and merge. The merged cluster keeps the lower index and the higher
// one goes inactive. Merges therefore come out in chain order, not by distance.
std::vector<std::pair<std::size_t, std::size_t>> agglomerate(const std::vector<std::vector<float>>& units) {
    const std::size_t n = units.size();
    std::vector<std::pair<std::size_t, std::size_t>> merges;
    if (n < 2) return merges;
    Condensed dist(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) dist.at(i, j) = float(1.0 - dot(units[i], units[j]));
    std::vector<std::uint64_t> size(n, 1);
    std::vector<char> active(n, 1);
    std::vector<std::size_t> chain;
    chain.reserve(n);
    // Counts the merges beyond the cut too, since the loop ends when one cluster is left.
    for (std::size_t made = 0; made + 1 < n;) {
        if (chain.empty()) chain.push_back(std::size_t(std::find(active.begin(), active.end(), 1) - active.begin()));
        for (;;) {
            const std::size_t x = chain.back();
            std::optional<std::size_t> cand;
            float best = std::numeric_limits<float>::infinity();
            if (chain.size() >= 2) {
                // The predecessor is the first candidate and the scan below needs a strictly
                // smaller distance, so a tie goes back to it. Otherwise equal distances could lead
                // the chain in a circle.
                cand = chain[chain.size() - 2];
                best = dist.at(x, *cand);
            }
            for (std::size_t y = 0; y < n; ++y) {
                if (!active[y] || y == x) continue;
                const float d = dist.at(x, y);
                if (d < best) best = d, cand = y;
            }
            // Distances that are not numbers compare smaller than nothing:
            // take the first active index so the chain always moves.
            if (!cand)
                for (std::size_t y = 0; y < n; ++y)
                    if (active[y] && y != x) {
                        cand = y;
                        break;
                    }
            if (chain.size() >= 2 && *cand == chain[chain.size() - 2]) {
                // The rest of the chain stays for the next round: with average linkage the merged
                // cluster is no nearer to the others than the closer of its two parts was.
                chain.pop_back();
                chain.pop_back();
                const std::size_t a = std::min(x, *cand), b = std::max(x, *cand);
                const float d = dist.at(a, b);
                // Leaving out the wider merges is enough for the cut, because under average
                // linkage a later merge of the same cluster is no closer, apart from rounding.
                if (d <= kCut) merges.emplace_back(a, b);
                const float sa = float(size[a]), sb = float(size[b]);
                for (std::size_t z = 0; z < n; ++z) {
                    if (!active[z] || z == a || z == b) continue;
                    // Uses the sizes from before the merge: with 3 and 1 windows at distances 0.4
                    // and 0.8, the new distance is (1.2 + 0.8) / 4 = 0.5.
                    dist.at(a, z) = (dist.at(a, z) * sa + dist.at(b, z) * sb) / (sa + sb);
                }
                size[a] += size[b];
                active[b] = 0;
                ++made;
                break;
            }
            chain.push_back(*cand);
        }
    }
    return merges;
}

std::vector<std::uint64_t> cut_labels(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& merges) {
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    // Finds the representative and shortens the path on the way. With n = 4 and the merges (2, 3)
    // and (0, 2), windows 0, 2 and 3 share root 0 and the labels are 0, 1, 0, 0.
    auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (const auto& [a, b] : merges) {
        const std::size_t ra = root(a), rb = root(b);
        if (ra != rb) parent[rb] = ra;
    }
    std::vector<std::uint64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = root(i);
    return relabel_by_first_appearance(labels);
}

std::vector<Taletur> cluster_speakers(const std::vector<Window>& windows_in,
                                      const std::vector<std::vector<float>>& embeddings) {
    const std::size_t n = std::min(windows_in.size(), embeddings.size());
    if (n == 0) return {};
    std::vector<Window> windows(windows_in.begin(), windows_in.begin() + std::ptrdiff_t(n));
    std::vector<std::vector<float>> units(n);
    std::vector<double> dur(n);
    for (std::size_t i = 0; i < n; ++i) {
        units[i] = normalize(embeddings[i]);
        dur[i] = std::max(windows[i].end - windows[i].start, 0.0);
    }
    std::vector<std::uint64_t> labels = n == 1 ? std::vector<std::uint64_t>{0} : cut_labels(n, agglomerate(units));
    const std::uint64_t clusters = n == 1 ? 1 : *std::max_element(labels.begin(), labels.end()) + 1;
    // A single cluster skips the least-speech rule, so a meeting with one voice keeps it however
    // short it is.
    if (clusters > 1) {
        std::vector<double> total(clusters, 0.0);
        for (std::size_t i = 0; i < n; ++i) total[labels[i]] += dur[i];
        std::vector<std::size_t> speakers;
        for (std::size_t c : order_by_speech(total))
            if (total[c] >= kLeastSpeech) speakers.push_back(c);
        // When no cluster reaches `kLeastSpeech`, the one with the most speech becomes the sole
        // speaker and takes every window.
        if (speakers.empty()) speakers.push_back(order_by_speech(total).front());
        std::vector<std::vector<float>> centroid;
        for (std::size_t c : speakers) {
            std::vector<double> sum;
            std::size_t count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (labels[i] != c) continue;
                if (sum.size() < units[i].size()) sum.resize(units[i].size(), 0.0);
                for (std::size_t k = 0; k < units[i].size(); ++k) sum[k] += units[i][k];
                ++count;
            }
            std::vector<float> mean(sum.size());
            for (std::size_t k = 0; k < sum.size(); ++k) mean[k] = float(sum[k] / double(count));
            // The mean of unit vectors is shorter the more they differ; scaling it again keeps a
            // varied voice from losing the comparison below on length alone.
            centroid.push_back(normalize(mean));
        }
        // The centroids are finished by now, so windows moved here do not shift them and the order
        // of moving does not matter.
        for (std::size_t i = 0; i < n; ++i) {
            if (std::find(speakers.begin(), speakers.end(), labels[i]) != speakers.end()) continue;
            std::size_t best = 0;
            double best_dot = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < speakers.size(); ++s) {
                const double d = dot(centroid[s], units[i]);
                // On equal similarity the earlier speaker wins, which is the one with more speech.
                if (d > best_dot) best_dot = d, best = s;
            }
            labels[i] = speakers[best];
        }
        // Dropped clusters leave gaps in the numbering, which this closes.
        labels = relabel_by_first_appearance(labels);
    }
    const auto order = order_by_start(windows);
    std::vector<std::uint64_t> in_time;
    for (auto i : order) in_time.push_back(labels[i]);
    const auto voices = relabel_by_first_appearance(in_time);
    std::vector<Taletur> turns;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Window& w = windows[order[k]];
        const auto voice = std::uint32_t(voices[k] + 1);
        // Only the latest turn can grow, so another voice in between splits a speaker's turns.
        // After a turn ending at 2.0, the same voice at 2.4 joins it, while at 2.5 it starts a new
        // one.
        if (!turns.empty() && turns.back().voice == voice && w.start - turns.back().end < kTurnGap) {
            // A window lying inside the turn must not pull its end back.
            turns.back().end = std::max(turns.back().end, w.end);
        } else {
            turns.push_back({w.start, w.end, voice});
        }
    }
    return turns;
}

}  // namespace sorvi::mote::talerskille::klynge
