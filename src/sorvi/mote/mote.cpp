#include "sorvi/mote/mote.h"

#include <algorithm>
#include <system_error>

#include "platform/shell/events.h"
#include "sorvi/polish/model/model.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

std::atomic<bool> STARTING{false};
std::mutex RECORDING_SLOT_LOCK;
std::optional<RunningMeeting> RECORDING_SLOT;

platform::Clock& MoteApp::clock_ref() const { return clock ? *clock : *platform::default_clock(); }

std::expected<fs::path, std::string> data_dir(const MoteApp& app) {
    if (!app.data_dir) return std::unexpected(std::string("ingen_mappe"));
    auto d = app.data_dir();
    if (!d) return std::unexpected(std::string("ingen_mappe"));
    return *d;
}

bool valid_meeting_id(std::string_view id) {
    if (id.size() < 10 || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

fs::path meetings_root(const fs::path& data) { return data / "moter"; }

std::optional<fs::path> meeting_dir(const fs::path& data, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    return meetings_root(data) / std::string(id);
}

std::vector<MoteMeta> list_meetings(const fs::path& data) {
    std::vector<MoteMeta> out;
    std::error_code ec;
    fs::directory_iterator it(meetings_root(data), ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_directory(e2) || e2) continue;
        auto meta = lagring::read_meta(it->path());
        if (!meta) continue;
        if (meta->id != it->path().filename().string()) continue;
        out.push_back(std::move(*meta));
    }
    std::stable_sort(out.begin(), out.end(), [](const MoteMeta& a, const MoteMeta& b) { return a.startet > b.startet; });
    return out;
}

void emit_changed(const MoteApp& app, const MoteMeta& meta) {
    if (!app.emitter) return;
    try {
        app.emitter->emit(kEventChanged, strict_json::to_value(meta));
    } catch (...) {
    }
}

void emit_meeting_view(const MoteApp& app, const std::optional<std::string>& code) {
    if (!app.emitter) return;
    try {
        app.emitter->emit(kEventView, code ? nlohmann::json(*code) : nlohmann::json(nullptr));
    } catch (...) {
    }
}

std::optional<polish::sidecar::ServerSpec> minutes_server_for(const MoteApp& app, const fs::path& model) {
    std::error_code ec;
    if (!fs::exists(model, ec)) return std::nullopt;
    auto server = app.llama_server ? app.llama_server() : polish::sidecar::llama_server_path();
    if (!server) return std::nullopt;
    polish::sidecar::ServerSpec spec;
    spec.server = *server;
    spec.model = model;
    spec.start_timeout = std::chrono::seconds(240);
    spec.context = 16384;
    spec.nice = true;
    return spec;
}

std::optional<polish::sidecar::ServerSpec> local_minutes_server(const MoteApp& app) {
    auto data = data_dir(app);
    if (!data) return std::nullopt;
    return minutes_server_for(app, polish::model::dizudiv_model_path(*data, kMinutesModelFile));
}

bool is_recording() {
    if (STARTING.load()) return true;
    std::lock_guard lk(RECORDING_SLOT_LOCK);
    return RECORDING_SLOT.has_value();
}

}  // namespace sorvi::mote
