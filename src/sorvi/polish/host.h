#pragma once
// What the polish code reaches of the running application: the settings,
// the data folder, the machine's memory, the word-list tables, the latency
// record, the event broadcast, the second-hearing model of the catalogue,
// the free disk space and the asynchronous runtime. The application sets it
// once at start-up; until then (and in every empty member) polish uses the
// built-in settings and treats the rest as unknown or absent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"
#include "sorvi/net/client.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/polish/text/prompts.h"

namespace polish {

using SteadyTime = std::chrono::steady_clock::time_point;

// The catalogue's view of the second-hearing model.
struct HearingModelInfo {
    std::uint64_t size_mb = 0;
    bool downloaded = false;
    bool downloading = false;
};

struct PolishHost {
    // The current settings; none before the application runs.
    std::function<std::optional<settings::AppSettings>()> settings;
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
    // The machine's memory in whole gigabytes, as the machine facts give it.
    std::function<std::optional<std::uint32_t>()> memory_gib;
    // The word-list tables: the distinct written forms, and the written
    // forms with their spoken forms.
    std::function<std::vector<std::string>()> vocabulary;
    std::function<std::vector<VocabularyEntry>()> polish_vocabulary;
    // The written-form choice of the current text options (true: as spoken).
    std::function<bool()> keep_spoken_forms;
    // The key-up instant of the dictation in progress.
    std::function<std::optional<SteadyTime>()> key_up_instant;
    std::function<void(int stage)> mark_latency_stage;
    // Sends an event to every window.
    std::function<void(std::string_view name, const nlohmann::json& payload)> emit;
    // In-app listener of an event; returns a function that removes it.
    std::function<std::function<void()>(std::string name, std::function<void(const nlohmann::json&)>)> listen;
    // "nb-whisper-small-q5_0" in the catalogue, and its download there.
    std::function<std::optional<HearingModelInfo>()> hearing_model;
    std::function<std::expected<void, std::string>()> download_hearing_model;
    // Free bytes of the volume holding the path.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_space;
    // Runs a task on the asynchronous runtime (a detached thread when empty).
    std::function<void(std::function<void()>)> spawn_task;
    // The llama-server executable (beside the running executable when empty).
    std::function<std::optional<std::filesystem::path>()> llama_server;
    // The polish server (the process-wide instance when null).
    sidecar::Sidecar* server = nullptr;
    // The folder the model files are cloned from instead of fetched from the
    // hub (SORVI_DIZUDIV_KILDE), when one is named.
    std::optional<std::filesystem::path> source_folder;
    // The model hub's base address and extra set-up of its client (tests).
    std::string hub_base = "https://huggingface.co";
    std::function<void(sorvi::net::ClientBuilder&)> tune_hub_client;
};

std::shared_ptr<const PolishHost> host();
void set_host(PolishHost host);

// The polish server in use.
sidecar::Sidecar& server();

}  // namespace polish
