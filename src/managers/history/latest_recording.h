#pragma once
// The latest-recording slot: the samples of one recording kept in memory by
// the transcription side, keyed by the history id of its entry. One per
// process, under its own lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace managers::history {

class LatestRecording {
public:
    static LatestRecording& process();

    void store(std::int64_t id, std::vector<float> samples);
    // The samples when the slot holds this id.
    std::optional<std::vector<float>> samples_of(std::int64_t id) const;
    // True when the slot holds non-empty samples of this id.
    bool has_samples(std::int64_t id) const;
    // Empties the slot when it holds this id.
    void forget(std::int64_t id);
    void clear();

private:
    mutable std::mutex mu_;
    std::optional<std::int64_t> id_;
    std::vector<float> samples_;
};

}  // namespace managers::history
