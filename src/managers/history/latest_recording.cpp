/*
 * Keeps the samples of one recording in a slot whose id and samples change together under one
 * lock; storing a recording replaces the one before.
 */
#include "managers/history/latest_recording.h"

namespace managers::history {

LatestRecording& LatestRecording::process() {
    static LatestRecording slot;
    return slot;
}

void LatestRecording::store(std::int64_t id, std::vector<float> samples) {
    std::lock_guard lk(mu_);
    id_ = id;
    samples_ = std::move(samples);
}

std::optional<std::vector<float>> LatestRecording::samples_of(std::int64_t id) const {
    std::lock_guard lk(mu_);
    // An empty slot has no id, which differs from any id asked for.
    if (id_ != id) return std::nullopt;
    // A copy, usable after the lock is released.
    return samples_;
}

bool LatestRecording::has_samples(std::int64_t id) const {
    std::lock_guard lk(mu_);
    return id_ == id && !samples_.empty();
}

void LatestRecording::forget(std::int64_t id) {
    std::lock_guard lk(mu_);
    if (id_ != id) return;
    id_.reset();
    samples_ = {};
}

void LatestRecording::clear() {
    std::lock_guard lk(mu_);
    id_.reset();
    samples_ = {};
}

}  // namespace managers::history
