#pragma once
// What the model manager and its downloads reach of the application: the
// data and resource folders, the settings, the event broadcast, the pool for
// blocking work, the file layer of partial files, the environment (the hub's
// variables, HOME) and the durations of the download loops.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/private_file.h"
#include "platform/base/runtime.h"
#include "platform/shell/events.h"
#include "platform/system/environment.h"
#include "settings/store.h"
#include "sorvi/models/models.h"
#include "sorvi/net/client.h"
#include "user_errors/user_errors.h"

namespace catalog {
struct Catalog;
}

namespace managers::model {

using std::chrono::milliseconds;

// Every duration of the downloads; the product's values by default. Tests
// shrink them; the texts name the configured seconds.
struct DownloadTimings {
    milliseconds connect_timeout{15'000};
    milliseconds response_timeout{60'000};  // head of an address download
    milliseconds stall_limit{60'000};       // no body bytes for this long
    milliseconds ticker{1'000};             // progress while no bytes arrive
    milliseconds throttle{100};             // at most one progress event per
    milliseconds backoff_base{2'000};       // hub attempt n waits base * 2^(n-1)
    milliseconds watchdog_tick{1'000};
    milliseconds hub_stall_limit{60'000};   // an attempt without progress
    milliseconds grace{5'000};              // for an abandoned attempt to end
    milliseconds lock_retry{1'000};         // between tries of a held blob lock
    int lock_retries = 5;
    milliseconds hub_request_timeout{60'000};  // metadata answers of the hub
};

// "60" for whole seconds, "0.05" otherwise.
std::string seconds_text(milliseconds d);

// Addresses fixed at build time (see the CMake options).
struct BuildAddresses {
    std::string model_file_base;  // the product's model-file host, "https://..." (empty: unknown)
    std::string hub_base = "https://huggingface.co";
    std::string asset_base;  // the mirror's asset host (empty: no mirror)
    // SHA-256 of the built-in Whisper files by id; empty: downloaded unverified.
    std::function<std::string(std::string_view id)> whisper_sha256;
};
const BuildAddresses& build_addresses();

using BlockingPool = std::function<void(std::function<void()>)>;

struct ModelHost {
    // The application data folder, or why it cannot be named.
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
    // A path inside the resource folder ("resources/models/ggml-small.bin").
    std::function<std::optional<std::filesystem::path>(std::string_view relative)> resolve_resource;
    settings::SettingsHost* settings = nullptr;
    // The application's event broadcast (events go nowhere when null).
    std::shared_ptr<platform::shell::EventEmitter> events;
    // The runtime whose pool takes blocking work (the process's when null);
    // `blocking`, when set, takes it instead.
    platform::Runtime* runtime = nullptr;
    BlockingPool blocking;
    // Partial files and their renames go through it (the real layer when null).
    std::shared_ptr<platform::FileLayer> files;
    // HF_HOME, HF_ENDPOINT and HOME are read through it (the process's when null).
    platform::system::Environment* env = nullptr;
    // Portable mode, and HF_HOME as the process was started with it.
    bool portable = false;
    std::optional<std::string> launch_hf_home;
    // The machine facts of the automatic choice.
    std::function<sorvi::models::MachineInfo()> machine;
    DownloadTimings timings;
    BuildAddresses addresses = build_addresses();
    // The catalogue and the product models offered (the embedded ones when null).
    const catalog::Catalog* catalogue = nullptr;
    const std::vector<sorvi::models::SorviModel>* product_models = nullptr;
    // Bytes per range request of a hub transfer.
    std::uint64_t hub_chunk_size = 8u << 20;
    // Extra set-up of every download client (tests: certificates, resolve entries).
    std::function<void(sorvi::net::ClientBuilder&)> tune_client;

    platform::FileLayer& file_layer() const;
    platform::system::Environment& environment() const;
    // The product's model-file host in force: the setting's, else the
    // build's; no trailing slash, empty when there is none.
    std::string model_file_base() const;
    void run_blocking(std::function<void()> job) const;
    void emit_event(std::string_view event, const nlohmann::ordered_json& payload) const;
};

// Why an address for model files cannot be used (a file name is added to
// it for each file): none for an https address, or an http one of this
// machine, without a user name, password, query or fragment.
std::optional<user_errors::FileHostFault> file_host_fault(std::string_view address);

// The hub client's home: HF_HOME, else HOME/.cache/huggingface.
std::filesystem::path hf_home(const platform::system::Environment& env);

// Records HF_HOME as it is at start (once per process), then settles the
// portable data folder, which may point HF_HOME into it.
void read_hf_home();
// The value read_hf_home recorded (none when HF_HOME was unset or nothing was recorded).
std::optional<std::string> launch_hf_home();

}  // namespace managers::model
