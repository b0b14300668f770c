#pragma once
// A scripted engine in place of a supervisor, for the manager's tests: it
// answers each run from a script by the sample range it was given, loads and
// unloads as told, and can hold a run or a load at a gate until the test
// opens it. Test audio carries its own positions (sample i is i / 2^20), so
// the engine knows which stretch of the recording a run covers: a piece, its
// halves, its lead, or the whole dictation.
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "managers/transcription/engine.h"

namespace test::transcription {

using namespace managers::transcription;

inline constexpr double kPositionScale = 1048576.0;  // 2^20

// n samples that carry their positions from `from` on.
inline std::vector<float> positioned(std::size_t n, std::size_t from = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<double>(from + i) / kPositionScale);
    return v;
}
inline std::size_t position_of(float sample) { return static_cast<std::size_t>(std::lround(sample * kPositionScale)); }

// A gate that holds callers until it is opened; it counts who arrived.
class Gate {
public:
    void close() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lk(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    // Waits (real time, bounded) until n callers have arrived.
    bool wait_arrivals(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return arrived_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int arrived_ = 0;
};

struct EngineRun {
    std::size_t start = 0, len = 0;
    RunOptions options;
    std::uint64_t generation = 0;
    std::size_t end() const { return start + len; }
};

class ScriptedEngine final : public Engine {
public:
    using Script = std::function<std::expected<Transcript, EngineError>(const EngineRun&)>;

    // Every run gets the text of this script (default: "run <start>-<end>").
    Script script;
    // Every load's answer; the model's record when unset.
    std::function<std::expected<LoadedInfo, EngineError>(const ModelSpec&)> on_load;
    LoadedInfo info;  // what a load reports by default
    std::optional<std::vector<DeviceInfo>> devices;
    Gate run_gate, load_gate;

    std::expected<Transcript, EngineError> transcribe(std::uint64_t generation, std::vector<float> samples,
                                                      RunOptions options) override {
        EngineRun r{samples.empty() ? 0 : position_of(samples.front()), samples.size(), std::move(options), generation};
        {
            std::lock_guard lk(mu_);
            runs_.push_back(r);
        }
        run_gate.pass();
        if (generation < this->generation()) return std::unexpected(EngineError::cancelled());
        if (script) return script(r);
        Transcript t;
        t.text = "run " + std::to_string(r.start) + "-" + std::to_string(r.end());
        return t;
    }
    std::uint64_t generation() const override {
        std::lock_guard lk(mu_);
        return generation_;
    }
    void cancel() override {
        std::lock_guard lk(mu_);
        ++generation_;
    }
    std::expected<LoadedInfo, EngineError> load(ModelSpec spec) override {
        {
            std::lock_guard lk(mu_);
            loads_.push_back(spec);
        }
        load_gate.pass();
        auto r = on_load ? on_load(spec) : std::expected<LoadedInfo, EngineError>(info);
        std::lock_guard lk(mu_);
        if (r) {
            loaded_ = *r;
            loaded_path_ = spec.path;
        } else {
            loaded_.reset();
            loaded_path_.reset();
        }
        return r;
    }
    std::expected<void, std::string> unload() override {
        std::lock_guard lk(mu_);
        ++unloads_;
        loaded_.reset();
        loaded_path_.reset();
        return {};
    }
    std::optional<LoadedInfo> loaded_info() const override {
        std::lock_guard lk(mu_);
        return loaded_;
    }
    std::optional<std::vector<DeviceInfo>> list_compute_devices() override { return devices; }

    // A model appears loaded without a load (and goes again).
    void set_loaded(std::optional<LoadedInfo> i, std::optional<std::string> path = "/models/x") {
        std::lock_guard lk(mu_);
        loaded_ = std::move(i);
        loaded_path_ = loaded_ ? path : std::nullopt;
    }
    std::optional<std::string> loaded_path() const {
        std::lock_guard lk(mu_);
        return loaded_path_;
    }
    std::vector<EngineRun> runs() const {
        std::lock_guard lk(mu_);
        return runs_;
    }
    std::vector<ModelSpec> loads() const {
        std::lock_guard lk(mu_);
        return loads_;
    }
    int unloads() const {
        std::lock_guard lk(mu_);
        return unloads_;
    }
    void forget_calls() {
        std::lock_guard lk(mu_);
        runs_.clear();
        loads_.clear();
        unloads_ = 0;
    }

private:
    mutable std::mutex mu_;
    std::uint64_t generation_ = 1;
    std::optional<LoadedInfo> loaded_;
    std::optional<std::string> loaded_path_;
    std::vector<EngineRun> runs_;
    std::vector<ModelSpec> loads_;
    int unloads_ = 0;
};

inline Transcript said(std::string text, std::optional<std::string> language = "no") {
    Transcript t;
    t.text = std::move(text);
    t.language = std::move(language);
    return t;
}

}  // namespace test::transcription
