#pragma once
// The polish models: the three published files (whole-text model, its draft
// model, piece-by-piece model), where they live, the server spec of each
// chain, the download progress record, and the rules that read the polish
// settings (whether polish is on, which chain).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/settings/sorvi_settings.h"

namespace polish::model {

using sorvi::settings::Chain;
using sorvi::settings::PolishSettings;

struct DizudivModel {
    std::string repo;
    std::string revision;  // pinned commit, 40 lowercase hex digits
    std::string file;
    std::string sha256;    // 64 lowercase hex digits
    std::string license;
    std::uint64_t bytes = 0;
};

// The build's descriptors. The pinned revisions and digests are build
// constants; while one is empty its file is never fetched.
struct ModelTable {
    DizudivModel helhet, stykkevis, draft;
};
ModelTable models();
// For tests: descriptors of small files.
void set_models(ModelTable table);

inline constexpr std::uint64_t kHelhetDownloadBytes = 5'075'824'832;  // model and draft
inline constexpr std::uint64_t kStykkevisDownloadBytes = 1'280'835'840;
inline constexpr std::string_view kHearingModelId = "nb-whisper-small-q5_0";

// <data>/models/dizudiv/<file>
std::filesystem::path dizudiv_model_path(const std::filesystem::path& app_data, std::string_view file);

// The polish settings now (the built-in ones before the application runs).
PolishSettings current_settings();
// The machine's memory in whole gigabytes, when known.
std::optional<std::uint32_t> memory_gib();
// Polish is on unless turned off, or unset on a machine known to have less
// than 12 GB.
bool polish_on(const PolishSettings& s, std::optional<std::uint32_t> memory);
// The setting's chain is the piece-by-piece one (also when unset).
bool is_stykkevis(const PolishSettings& s);

// The llama-server executable, when present.
std::optional<std::filesystem::path> server_path();
// The chain's main model file is on disk.
bool model_on_disk(bool stykkevis);

// The chain's spec; none without the data folder, the model file or the server.
std::optional<sidecar::ServerSpec> server_spec(bool stykkevis);

// Whether the whole-text chain is in force (so a second hearing is needed):
// polish on, chain explicitly `helhet`, whole-text model on disk. Unknown
// memory counts as on, as everywhere else.
bool helhet_in_use();
inline bool whole_text_chain_ready() { return helhet_in_use(); }

// The download's progress, one process-wide record of plain atomics.
struct DizudivProgress {
    std::atomic<std::uint64_t> current{0};   // bytes of the file being fetched
    std::atomic<std::uint64_t> finished{0};  // bytes of the files completed
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> downloading{false};
    std::atomic<bool> cancel{false};
    std::atomic<bool> helhet{false};
    // finished + current, at most total when total is not 0.
    std::uint64_t downloaded() const;
};
DizudivProgress& progress();

}  // namespace polish::model
