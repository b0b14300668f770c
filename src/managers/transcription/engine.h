#pragma once
// What the transcription manager uses of one engine supervisor: runs,
// the generation that a cancel advances, loading and unloading, the loaded
// model's record and the device list. The manager holds three of these (the
// words model, the punctuation partner and the second hearing); the running
// program backs each with its own EngineSupervisor, and tests put a scripted
// engine in their place.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_supervisor/supervisor.h"

namespace managers::transcription {

using engine_supervisor::EngineError;
using engine_supervisor::ModelSpec;
using engine_supervisor::protocol::DeviceChoice;
using engine_supervisor::protocol::DeviceInfo;
using engine_supervisor::protocol::LoadedInfo;
using taleverk::BackendRequest;
using taleverk::RunOptions;
using taleverk::Transcript;

class Engine {
public:
    virtual ~Engine() = default;

    // One run over the samples; blocks until it ends. A cancel since
    // `generation` was read answers Cancelled.
    virtual std::expected<Transcript, EngineError> transcribe(std::uint64_t generation, std::vector<float> samples,
                                                              RunOptions options) = 0;
    virtual std::uint64_t generation() const = 0;
    // Advances the generation and stops the run in flight, which then ends
    // as cancelled.
    virtual void cancel() = 0;

    virtual std::expected<LoadedInfo, EngineError> load(ModelSpec spec) = 0;
    // Forgets the model and waits until the engine has let it go; the error
    // when the engine has stopped.
    virtual std::expected<void, std::string> unload() = 0;
    virtual std::optional<LoadedInfo> loaded_info() const = 0;
    // Absent when the devices could not be listed.
    virtual std::optional<std::vector<DeviceInfo>> list_compute_devices() = 0;
    // The supervisor behind the engine, for live streams; none for an
    // engine that cannot stream.
    virtual engine_supervisor::EngineSupervisor* supervisor() { return nullptr; }
};

// "the transcription engine has stopped"
inline constexpr const char* kEngineStopped = "the transcription engine has stopped";

// An Engine over its own EngineSupervisor.
class SupervisorEngine final : public Engine {
public:
    explicit SupervisorEngine(engine_supervisor::EngineSupervisor supervisor) : supervisor_(std::move(supervisor)) {}
    static std::shared_ptr<SupervisorEngine> start() {
        return std::make_shared<SupervisorEngine>(engine_supervisor::EngineSupervisor::start());
    }

    std::expected<Transcript, EngineError> transcribe(std::uint64_t generation, std::vector<float> samples,
                                                      RunOptions options) override {
        return supervisor_.transcribe(generation, std::move(samples), std::move(options));
    }
    std::uint64_t generation() const override { return supervisor_.cancel_generation(); }
    void cancel() override { supervisor_.cancel_current(); }
    std::expected<LoadedInfo, EngineError> load(ModelSpec spec) override {
        return supervisor_.load_model(std::move(spec));
    }
    std::expected<void, std::string> unload() override {
        auto done = supervisor_.unload();
        if (!done) return std::unexpected(std::string(kEngineStopped));
        (void)done->recv();
        return {};
    }
    std::optional<LoadedInfo> loaded_info() const override { return supervisor_.loaded_info(); }
    std::optional<std::vector<DeviceInfo>> list_compute_devices() override {
        return supervisor_.list_compute_devices();
    }

    // Live streams go to the supervisor itself.
    engine_supervisor::EngineSupervisor* supervisor() override { return &supervisor_; }

private:
    engine_supervisor::EngineSupervisor supervisor_;
};

// The three engines of a manager, made when it is created.
// Meeting and MeetingMarks are made per meeting and live only for it.
enum class EngineRole { Words, Marks, Hearing, Meeting, MeetingMarks };
using EngineFactory = std::function<std::shared_ptr<Engine>(EngineRole)>;

}  // namespace managers::transcription
