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
    std::optional<ModelInfo> get_model_info(std::string_view id) const override {
        std::lock_guard lk(mu_);
        auto it = infos_.find(std::string(id));
        if (it == infos_.end()) return std::nullopt;
        return it->second;
    }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override {
        std::lock_guard lk(mu_);
        if (auto e = path_errors_.find(std::string(id)); e != path_errors_.end()) return std::unexpected(e->second);
        if (auto p = paths_.find(std::string(id)); p != paths_.end()) return p->second;
        return std::filesystem::path("/models/" + std::string(id) + ".bin");
    }
    void update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) override {
        std::lock_guard lk(mu_);
        if (auto it = infos_.find(std::string(id)); it != infos_.end()) change(it->second);
    }

    // A downloaded model of this id and name.
    void add(const std::string& id, std::string name = "", bool downloaded = true) {
        std::lock_guard lk(mu_);
        ModelInfo m;
        m.id = id;
        m.name = name.empty() ? "Model " + id : name;
        m.is_downloaded = downloaded;
        infos_[id] = m;
    }
    void fail_path(const std::string& id, std::string error) {
        std::lock_guard lk(mu_);
        path_errors_[id] = std::move(error);
    }
    void edit(const std::string& id, const std::function<void(ModelInfo&)>& change) { update_model(id, change); }
    void set_path(const std::string& id, std::filesystem::path path) {
        std::lock_guard lk(mu_);
        paths_[id] = std::move(path);
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, ModelInfo> infos_;
    std::map<std::string, std::string> path_errors_;
    std::map<std::string, std::filesystem::path> paths_;
};

// The latency record as the manager writes it.
class RecordingLatency final : public LatencyLog {
public:
    void mark_stage(int stage) override {
        std::lock_guard lk(mu);
        stages.push_back(stage);
    }
    void note_chunk(std::size_t index, bool starting) override {
        std::lock_guard lk(mu);
        chunks.emplace_back(index, starting);
    }
    void update_open_record(const std::function<void(PieceLatency&)>& change) override {
        std::lock_guard lk(mu);
        if (open) change(record);
    }
    std::mutex mu;
    bool open = true;
    PieceLatency record;
    std::vector<int> stages;
    std::vector<std::pair<std::size_t, bool>> chunks;
};

// The product model with a punctuation partner in the embedded catalogue.
inline constexpr const char* kWordsModel = "nb-whisper-medium-verbatim-q5_0";
inline constexpr const char* kMarksModel = "nb-whisper-base-q5_0";

inline LoadedInfo whisper_info(std::vector<std::string> languages = {"no", "en"}) {
    LoadedInfo i;
    i.arch = "whisper";
    i.backend = "CPU";
    i.device = "Fake CPU";
    i.capabilities.languages = std::move(languages);
    return i;
}

class ManagerTest : public ::testing::Test {
public:
    // A fresh manager's world: a table of cases calls it before each case.
    void SetUp() override {
        manager.reset();
        models = std::make_shared<FakeModels>();
        words = std::make_shared<ScriptedEngine>();
        marks = std::make_shared<ScriptedEngine>();
        hearing = std::make_shared<ScriptedEngine>();
        clock = std::make_shared<platform::ManualClock>();
        latency = std::make_shared<RecordingLatency>();
        events.clear();
        log.clear();
        settings = settings::AppSettings{};
        recording = false;
        real_words.reset();
        meeting_engines = nullptr;
        identifier.reset();
        chain_ready = nullptr;
        models->add(kWordsModel, "NB-Whisper medium ordrett");
        models->add(kMarksModel, "NB-Whisper base");
        words->info = whisper_info();
        marks->info = whisper_info();
        hearing->info = whisper_info();
        settings.selected_model = kWordsModel;
    }
    void TearDown() override { manager.reset(); }

    std::shared_ptr<TranscriptionManager> make(bool started = true) {
        TranscriptionHost host;
        if (started)
            host.settings = [this] {
                ++settings_reads;
                std::lock_guard lk(settings_mu);
                return settings;
            };
        host.events = &events;
        host.is_recording = [this] { return recording.load(); };
        host.clock = clock;
        host.latency = latency;
        if (detectors) host.detectors = detectors;
        if (polish) host.polish = polish;
        if (identifier) host.language_identifier = identifier;
        if (chain_ready) host.whole_text_chain_ready = chain_ready;
        manager = TranscriptionManager::create(std::move(host), models, [this](EngineRole r) -> std::shared_ptr<Engine> {
            switch (r) {
                case EngineRole::Words: return real_words ? real_words : words;
                case EngineRole::Marks: return marks;
                case EngineRole::Hearing: return hearing;
                case EngineRole::Meeting:
                case EngineRole::MeetingMarks: return meeting_engines ? meeting_engines(r) : nullptr;
            }
            return words;
        });
        return manager;
    }
    void set(const std::function<void(settings::AppSettings&)>& change) {
        std::lock_guard lk(settings_mu);
        change(settings);
    }
    // The event types of "model-state-changed", in order.
    std::vector<std::string> model_states() const {
        std::vector<std::string> out;
        for (const auto& p : events.payloads("model-state-changed")) out.push_back(p.at("event_type"));
        return out;
    }
    std::vector<ModelStateEvent> model_events() const {
        std::vector<ModelStateEvent> out;
        for (const auto& p : events.payloads("model-state-changed")) out.push_back(p.get<ModelStateEvent>());
        return out;
    }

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
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace test::transcription
