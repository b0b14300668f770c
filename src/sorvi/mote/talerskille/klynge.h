#pragma once
// Speaker clustering of a meeting's speech windows: agglomerative
// clustering on cosine distance (nearest-neighbour chain, size-weighted
// average linkage) cut at 0.6; clusters with at least 10 s of speech are
// the speakers, every other window goes to the nearest speaker; then
// windows of one voice less than 0.5 s apart are joined into turns.
// Pure functions: no state, no files, no logging.
#include <cstdint>
#include <vector>

namespace sorvi::mote::talerskille::klynge {

inline constexpr float kCut = 0.6f;
inline constexpr double kLeastSpeech = 10.0;
inline constexpr double kTurnGap = 0.5;

struct Window {
    double start = 0.0;
    double end = 0.0;
};

struct Taletur {
    double start = 0.0;
    double end = 0.0;
    std::uint32_t voice = 1;  // from 1, in order of first appearance
    bool operator==(const Taletur&) const = default;
};

// The embedding scaled to unit length (squares summed in 64 bits); an
// all-zero or empty one is copied.
std::vector<float> normalize(const std::vector<float>& embedding);
// Labels renumbered 0, 1, 2 … in order of first appearance.
std::vector<std::uint64_t> relabel_by_first_appearance(const std::vector<std::uint64_t>& labels);
// Cluster indices by total speech, largest first (stable).
std::vector<std::size_t> order_by_speech(const std::vector<double>& totals);
// Window indices by start, earliest first (stable).
std::vector<std::size_t> order_by_start(const std::vector<Window>& windows);

// The recorded merges (a < b, distance within the cut) of the full
// hierarchy over unit embeddings, in the order they were made.
std::vector<std::pair<std::size_t, std::size_t>> agglomerate(const std::vector<std::vector<float>>& units);
// The cut: a label per window, 0, 1, … in order of first appearance.
std::vector<std::uint64_t> cut_labels(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& merges);

// The voices' turns, ordered by start; uses the first min(windows,
// embeddings) entries.
std::vector<Taletur> cluster_speakers(const std::vector<Window>& windows, const std::vector<std::vector<float>>& embeddings);

}  // namespace sorvi::mote::talerskille::klynge
