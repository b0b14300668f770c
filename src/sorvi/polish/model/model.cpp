/*
 * Holds the table of model files and answers what the polish code asks before a run: whether
 * polish is on, which chain is set and how to start its server. Settings, memory, the data folder
 * and an optional server path come through the host's callbacks, with a fallback here when a
 * callback is not set. The table is shared state behind a mutex, and callers get copies. A server
 * spec exists only if the data folder, the main model file and the server are all found.
 */
#include "sorvi/polish/model/model.h"

#include <sys/stat.h>

#include <mutex>

#include "sorvi/polish/host.h"

namespace polish::model {
namespace {

namespace fs = std::filesystem;

ModelTable built_in_models() {
    ModelTable t;
    // The sizes here and the header's download totals have to change together: 4'977'171'584 for
    // this file plus 98'653'248 for the draft gives kHelhetDownloadBytes, 5'075'824'832.
    t.helhet = {"unsloth/gemma-4-E4B-it-GGUF", "", "gemma-4-E4B-it-Q4_K_M.gguf", "", "Apache-2.0", 4'977'171'584};
    t.stykkevis = {"unsloth/Qwen3.5-2B-GGUF", "", "Qwen3.5-2B-Q4_K_M.gguf", "", "Apache-2.0", 1'280'835'840};
    t.draft = {"unsloth/gemma-4-E4B-it-GGUF", "", "mtp-gemma-4-E4B-it.gguf", "", "Apache-2.0", 98'653'248};
    return t;
}

std::mutex g_models_mu;
ModelTable& table() {
    static ModelTable t = built_in_models();
    return t;
}

}  // namespace

ModelTable models() {
    std::lock_guard lk(g_models_mu);
    return table();
}

void set_models(ModelTable t) {
    std::lock_guard lk(g_models_mu);
    table() = std::move(t);
}

fs::path dizudiv_model_path(const fs::path& app_data, std::string_view file) {
    return app_data / "models" / "dizudiv" / file;
}

PolishSettings current_settings() {
    const auto h = host();
    if (h->settings)
        if (auto s = h->settings()) return s->sorvi.polish;
    return PolishSettings{};
}

std::optional<std::uint32_t> memory_gib() {
    const auto h = host();
    return h->memory_gib ? h->memory_gib() : std::nullopt;
}

// An explicit setting wins over the memory rule. When unset, 11 GB gives off and 12 GB gives on.
bool polish_on(const PolishSettings& s, std::optional<std::uint32_t> memory) {
    if (s.enabled) return *s.enabled;
    return !(memory && *memory < 12);
}

bool is_stykkevis(const PolishSettings& s) { return !s.chain || *s.chain == Chain::Stykkevis; }

std::optional<fs::path> server_path() {
    const auto h = host();
    return h->llama_server ? h->llama_server() : sidecar::llama_server_path();
}

namespace {
std::optional<fs::path> app_data() {
    const auto h = host();
    if (!h->app_data_dir) return std::nullopt;
    auto dir = h->app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
}
}  // namespace

bool model_on_disk(bool stykkevis) {
    const auto data = app_data();
    if (!data) return false;
    const auto m = models();
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing; such an error reads as no
    // model.
    return fs::exists(dizudiv_model_path(*data, stykkevis ? m.stykkevis.file : m.helhet.file), ec);
}

std::optional<sidecar::ServerSpec> server_spec(bool stykkevis) {
    const auto data = app_data();
    if (!data) return std::nullopt;
    const auto m = models();
    const fs::path model = dizudiv_model_path(*data, stykkevis ? m.stykkevis.file : m.helhet.file);
    std::error_code ec;
    if (!fs::exists(model, ec)) return std::nullopt;
    const auto server = server_path();
    if (!server) return std::nullopt;
    sidecar::ServerSpec spec;
    spec.server = *server;
    spec.model = model;
    // The draft is optional: without its file the whole-text chain still gets a spec, just with no
    // draft set.
    if (!stykkevis) {
        const fs::path draft = dizudiv_model_path(*data, m.draft.file);
        if (fs::exists(draft, ec)) spec.draft = draft;
    }
    spec.start_timeout = std::chrono::seconds(240);
    spec.context = 8192;
    spec.nice = false;
    spec.warm_with_system_prompt = !stykkevis;
    return spec;
}

bool helhet_in_use() {
    const auto s = current_settings();
    return polish_on(s, memory_gib()) && s.chain == Chain::Helhet && model_on_disk(false);
}

std::uint64_t DizudivProgress::downloaded() const {
    // The loads are separate, not one snapshot, so the sum can pass the total while a download
    // moves on. With 90 finished, 20 current and a total of 100 the result is 100; with a total of
    // 0 it is 110.
    const std::uint64_t done = finished.load() + current.load(), all = total.load();
    return all != 0 ? std::min(done, all) : done;
}

DizudivProgress& progress() {
    static DizudivProgress p;
    return p;
}

}  // namespace polish::model
