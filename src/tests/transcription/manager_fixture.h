#pragma once
// A transcription manager over three scripted engines: the catalogue, the
// settings, the events, the latency record and the clock are the test's.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "managers/transcription/transcription_manager.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "scripted_engine.h"

namespace test::transcription {

class FakeModels final : public ModelSource {
public:
    std::optional<ModelInfo> get_model_info(std::string_view id) const override;
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override;
    void update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) override;

    // A downloaded model of this id and name.
    void add(const std::string& id, std::string name = "", bool downloaded = true);
    void fail_path(const std::string& id, std::string error);
    void edit(const std::string& id, const std::function<void(ModelInfo&)>& change);
    void set_path(const std::string& id, std::filesystem::path path);

private:
    mutable std::mutex mu_;
    std::map<std::string, ModelInfo> infos_;
    std::map<std::string, std::string> path_errors_;
    std::map<std::string, std::filesystem::path> paths_;
};

// The latency record as the manager writes it.
class RecordingLatency final : public LatencyLog {
public:
    void mark_stage(int stage) override;
    void note_chunk(std::size_t index, bool starting) override;
    void update_open_record(const std::function<void(PieceLatency&)>& change) override;
    std::mutex mu;
    bool open = true;
    PieceLatency record;
    std::vector<int> stages;
    std::vector<std::pair<std::size_t, bool>> chunks;
};

// The product model with a punctuation partner in the embedded catalogue.
inline constexpr const char* kWordsModel = "nb-whisper-medium-verbatim-q5_0";
inline constexpr const char* kMarksModel = "nb-whisper-base-q5_0";

LoadedInfo whisper_info(std::vector<std::string> languages = {"no", "en"});

class ManagerTest : public ::testing::Test {
public:
    ManagerTest();
    ~ManagerTest() override;
    // A fresh manager's world: a table of cases calls it before each case.
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<TranscriptionManager> make(bool started = true);
    void set(const std::function<void(settings::AppSettings&)>& change);
    // The event types of "model-state-changed", in order.
    std::vector<std::string> model_states() const;
    std::vector<ModelStateEvent> model_events() const;

    std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
    std::shared_ptr<ScriptedEngine> words = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedEngine> marks = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedEngine> hearing = std::make_shared<ScriptedEngine>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<RecordingLatency> latency = std::make_shared<RecordingLatency>();
    std::function<audio_toolkit::vad::DetectorFactory(settings::VadBackend)> detectors;
    std::function<std::string(const std::string&, const sorvi_text::pipeline::CleanOptions&)> polish;
    std::shared_ptr<const audio_toolkit::text::LanguageIdentifier> identifier;
    std::function<bool()> chain_ready;
    // In place of the scripted words engine (a real supervisor, say).
    std::shared_ptr<Engine> real_words;
    // The engines each meeting starts.
    EngineFactory meeting_engines;
    platform::testing::RecordingEmitter events;
    platform::testing::LogCapture log;
    std::mutex settings_mu;
    settings::AppSettings settings;
    std::atomic<bool> recording{false};
    std::atomic<int> settings_reads{0};
    std::shared_ptr<TranscriptionManager> manager;
};

// Sets an environment variable for the life of the object (unset: none).
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace test::transcription
