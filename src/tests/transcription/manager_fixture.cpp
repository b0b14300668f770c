// The bodies of the transcription manager's test fixture (manager_fixture.h),
// compiled once.
#include "manager_fixture.h"

#include <cstdlib>

namespace test::transcription {

// The result is a copy made under mu_, so the caller can keep it while another thread edits the
// entry. An id that was not added gives nullopt.
std::optional<ModelInfo> FakeModels::get_model_info(std::string_view id) const {
    std::lock_guard lk(mu_);
    auto it = infos_.find(std::string(id));
    if (it == infos_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::filesystem::path, std::string> FakeModels::get_model_path(std::string_view id) {
    std::lock_guard lk(mu_);
    // An error set with fail_path wins over a path set with set_path, whichever was set first.
    if (auto e = path_errors_.find(std::string(id)); e != path_errors_.end()) return std::unexpected(e->second);
    if (auto p = paths_.find(std::string(id)); p != paths_.end()) return p->second;
    // infos_ is not consulted, so an id that was never added still gets a path:
    // "nb-whisper-base-q5_0" gives /models/nb-whisper-base-q5_0.bin.
    return std::filesystem::path("/models/" + std::string(id) + ".bin");
}

// The change runs with mu_ held, and std::mutex is not recursive, so it must not call back into
// this object. For an unknown id it is not run.
void FakeModels::update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) {
    std::lock_guard lk(mu_);
    if (auto it = infos_.find(std::string(id)); it != infos_.end()) change(it->second);
}

void FakeModels::add(const std::string& id, std::string name, bool downloaded) {
    std::lock_guard lk(mu_);
    ModelInfo m;
    m.id = id;
    m.name = name.empty() ? "Model " + id : name;
    m.is_downloaded = downloaded;
    // Adding an id again replaces the whole entry, earlier edits included. Its path and path error
    // live in other maps and stay.
    infos_[id] = m;
}

void FakeModels::fail_path(const std::string& id, std::string error) {
    std::lock_guard lk(mu_);
    path_errors_[id] = std::move(error);
}

// Takes no lock of its own: update_model locks mu_, and locking it twice on one thread would
// deadlock.
void FakeModels::edit(const std::string& id, const std::function<void(ModelInfo&)>& change) { update_model(id, change); }

void FakeModels::set_path(const std::string& id, std::filesystem::path path) {
    std::lock_guard lk(mu_);
    paths_[id] = std::move(path);
}

void RecordingLatency::mark_stage(int stage) {
    std::lock_guard lk(mu);
    stages.push_back(stage);
}

void RecordingLatency::note_chunk(std::size_t index, bool starting) {
    std::lock_guard lk(mu);
    chunks.emplace_back(index, starting);
}

void RecordingLatency::update_open_record(const std::function<void(PieceLatency&)>& change) {
    std::lock_guard lk(mu);
    // With open false the change is dropped, as when no record is under way. Otherwise it runs
    // under mu and must not call this object again.
    if (open) change(record);
}

void ManagerTest::SetUp() {
    // Goes first because the manager's callbacks point into this fixture: its events, settings and
    // engines are replaced below.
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

void ManagerTest::TearDown() { manager.reset(); }

// Optional hooks are copied into the host here, so a test sets detectors, polish, identifier and
// chain_ready before this call. The settings, the recording flag and the engine pointers are read
// through this at each call and can change later.
std::shared_ptr<TranscriptionManager> ManagerTest::make(bool started) {
    TranscriptionHost host;
    if (started)
        host.settings = [this] {
            ++settings_reads;
            // The same lock as in set(), so the manager gets a whole copy of the settings and
            // never one that is half changed.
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
            // Looked up each time the manager asks for an engine, so real_words takes effect from
            // the next request.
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

void ManagerTest::set(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lk(settings_mu);
    change(settings);
}

std::vector<std::string> ManagerTest::model_states() const {
    std::vector<std::string> out;
    for (const auto& p : events.payloads("model-state-changed")) out.push_back(p.at("event_type"));
    return out;
}

std::vector<ModelStateEvent> ManagerTest::model_events() const {
    std::vector<ModelStateEvent> out;
    for (const auto& p : events.payloads("model-state-changed")) out.push_back(p.get<ModelStateEvent>());
    return out;
}

LoadedInfo whisper_info(std::vector<std::string> languages) {
    LoadedInfo i;
    i.arch = "whisper";
    i.backend = "CPU";
    i.device = "Fake CPU";
    i.capabilities.languages = std::move(languages);
    return i;
}

ManagerTest::ManagerTest() = default;
ManagerTest::~ManagerTest() = default;

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the variable changes, since setenv may invalidate what getenv
    // returned. old_ stays empty if the variable was unset, which the destructor tells apart from
    // a variable set to "".
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
// name_ is the caller's pointer, not a copy, so the name must outlive this object; a string
// literal does.
ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

}  // namespace test::transcription
