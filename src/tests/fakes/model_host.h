#pragma once
// A model host for tests: private data, resource and hub folders under a
// temporary folder, a scripted environment, a recording event sink, a
// settings store of its own, and download timings shrunk to milliseconds.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "managers/model/host.h"
#include "platform/system/environment.h"
#include "platform/testing/recording_events.h"
#include "settings_support.h"
#include "platform/testing/temp_dir.h"

namespace fakes {

// The recording emitter of the application frame, with the views these
// tests read.
class EventRecorder {
public:
    std::shared_ptr<platform::testing::RecordingEmitter> emitter() const { return emitter_; }
    std::vector<std::string> names() const { return emitter_->names(); }
    // The names with consecutive progress events folded into one.
    std::vector<std::string> folded_names() const {
        std::vector<std::string> out;
        for (const auto& n : names())
            if (out.empty() || n != "model-download-progress" || out.back() != n) out.push_back(n);
        return out;
    }
    std::vector<nlohmann::json> payloads(const std::string& name) const { return emitter_->payloads(name); }
    void clear() { emitter_->clear(); }

private:
    std::shared_ptr<platform::testing::RecordingEmitter> emitter_ =
        std::make_shared<platform::testing::RecordingEmitter>();
};

// Timings for tests: every wait a few milliseconds.
inline managers::model::DownloadTimings quick_timings() {
    using std::chrono::milliseconds;
    managers::model::DownloadTimings t;
    t.connect_timeout = milliseconds(2000);
    // A busy machine can keep a healthy answer waiting for a few hundred
    // milliseconds; a test of the wait itself sets its own limits.
    t.response_timeout = milliseconds(10000);
    t.stall_limit = milliseconds(10000);
    t.ticker = milliseconds(20);
    t.throttle = milliseconds(1);
    t.backoff_base = milliseconds(2);
    t.watchdog_tick = milliseconds(10);
    // A busy machine can hold a healthy transfer up for a few hundred
    // milliseconds; a test of the stall itself sets its own limit.
    t.hub_stall_limit = milliseconds(10000);
    t.grace = milliseconds(200);
    t.lock_retry = milliseconds(10);
    t.lock_retries = 5;
    t.hub_request_timeout = milliseconds(2000);
    return t;
}

struct TestModelHost {
    platform::testing::TempDir root;
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path resources = root.path() / "resources";
    platform::system::FakeEnvironment env;
    EventRecorder events;
    settings_test::ProgramRun settings_run{data, std::make_shared<platform::ManualClock>(),
                                           std::make_shared<platform::credentials::MemoryCredentialStore>()};
    managers::model::ModelHost host;

    TestModelHost() {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(home);
        env.set("HOME", home.string());
        env.set("HF_HOME", (root.path() / "hf").string());
        host.app_data_dir = [d = data]() -> std::expected<std::filesystem::path, std::string> { return d; };
        host.resolve_resource = [r = resources](std::string_view rel) -> std::optional<std::filesystem::path> {
            return r / rel;
        };
        host.settings = &settings_run.host;
        host.events = events.emitter();
        host.env = &env;
        host.machine = [] { return sorvi::models::MachineInfo{}; };
        host.timings = quick_timings();
        host.addresses.model_file_base = "http://127.0.0.1:9";
        host.addresses.asset_base = "";
    }
    std::filesystem::path models_dir() const { return data / "models"; }
    std::filesystem::path hub_cache() const { return root.path() / "hf" / "hub"; }
    settings::AppSettings settings() { return settings::get_settings(settings_run.host); }
    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        (void)settings::update_settings(settings_run.host, change);
    }
};

}  // namespace fakes
