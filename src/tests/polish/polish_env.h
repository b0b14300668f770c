/*
 * Builds a host whose hooks read the fields of a PolishEnv, so a test sets fields, calls install()
 * and then runs the code under test. What that code emits is copied into a list that events()
 * returns, and broadcast() calls the listeners it registered through the host. One mutex guards
 * the settings, the hearing model, the events and the listeners inside the hooks; the remaining
 * fields are read without it, so set them while no other thread uses the host.
 */
#pragma once
// A polish host for tests: a private data folder, settings, memory, the
// server executable, a sidecar, the second-hearing model of the catalogue
// and a record of the events sent to the page. Installed while it lives.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"
#include "sorvi/polish/host.h"
#include "sorvi/polish/model/model.h"

namespace polish_test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

struct SentEvent {
    std::string name;
    nlohmann::json payload;
};

class PolishEnv {
public:
    // The model table is global: it is copied here so that a test may replace it and the
    // destructor can put it back.
    PolishEnv() : saved_models_(polish::model::models()) {}
    ~PolishEnv() {
        // The hooks hold a pointer to this object, so the host is replaced before the members they
        // read are destroyed.
        polish::set_host({});
        polish::model::set_models(saved_models_);
    }
    PolishEnv(const PolishEnv&) = delete;
    PolishEnv& operator=(const PolishEnv&) = delete;

    // Installs the host with the members below as they are now (the
    // settings and the hearing model are read at each call).
    void install() {
        polish::PolishHost h;
        h.settings = [this]() -> std::optional<settings::AppSettings> {
            std::lock_guard lk(mu_);
            return app_settings;
        };
        h.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return data.path(); };
        h.memory_gib = [this] { return memory; };
        h.llama_server = [this] { return server_exe; };
        // These three are copied at install(): a later change to the fields reaches the host after
        // another install().
        h.server = sidecar;
        h.hub_base = hub_base;
        h.source_folder = source_folder;
        h.emit = [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lk(mu_);
            events_.push_back({std::string(name), payload});
        };
        h.listen = [this](std::string name, std::function<void(const nlohmann::json&)> f) -> std::function<void()> {
            std::lock_guard lk(mu_);
            listeners_.emplace_back(std::move(name), std::move(f));
            // An index stays valid when the vector grows, where a pointer or iterator would not.
            const std::size_t at = listeners_.size() - 1;
            return [this, at] {
                std::lock_guard lk2(mu_);
                // The entry is emptied, not erased, which would shift the indexes held by other
                // unsubscribers. broadcast() skips empty entries.
                listeners_[at].second = nullptr;
            };
        };
        h.hearing_model = [this] {
            std::lock_guard lk(mu_);
            return hearing;
        };
        // With no function set, the download counts as a success.
        h.download_hearing_model = [this] { return download_hearing ? download_hearing() : std::expected<void, std::string>{}; };
        h.free_disk_space = [this](const std::filesystem::path&) { return free_bytes; };
        h.key_up_instant = [this] { return key_up; };
        h.vocabulary = [this] { return vocabulary; };
        // Runs the task on the calling thread, so it has finished when spawn_task returns.
        h.spawn_task = [](std::function<void()> f) { f(); };
        polish::set_host(std::move(h));
    }

    void set_polish(const sorvi::settings::PolishSettings& p) {
        std::lock_guard lk(mu_);
        app_settings.sorvi.polish = p;
    }

    // Sends an event to the in-app listeners of `name`.
    void broadcast(const std::string& name, const nlohmann::json& payload) {
        // The listeners are copied under the lock and called after it is released: one that emits,
        // listens or unsubscribes takes the same non-recursive mutex and would deadlock.
        std::vector<std::function<void(const nlohmann::json&)>> fs;
        {
            std::lock_guard lk(mu_);
            for (auto& [n, f] : listeners_)
                if (n == name && f) fs.push_back(f);
        }
        for (auto& f : fs) f(payload);
    }

    // Returns a copy in the order sent; an empty name selects every event.
    std::vector<SentEvent> events(const std::string& name = {}) const {
        std::lock_guard lk(mu_);
        std::vector<SentEvent> out;
        for (const auto& e : events_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }

    platform::testing::TempDir data;
    settings::AppSettings app_settings;
    std::optional<std::uint32_t> memory = 16;
    std::optional<std::filesystem::path> server_exe;
    // Not owned: it must outlive its use through the host.
    polish::sidecar::Sidecar* sidecar = nullptr;
    std::string hub_base = "http://127.0.0.1:9";
    std::optional<std::filesystem::path> source_folder;
    std::optional<polish::HearingModelInfo> hearing;
    std::function<std::expected<void, std::string>()> download_hearing;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::chrono::steady_clock::time_point> key_up;
    std::vector<std::string> vocabulary;

private:
    polish::model::ModelTable saved_models_;
    mutable std::mutex mu_;
    std::vector<SentEvent> events_;
    std::vector<std::pair<std::string, std::function<void(const nlohmann::json&)>>> listeners_;
};

}  // namespace polish_test
