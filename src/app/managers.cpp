#include "app/managers.h"

#include <iostream>

#include "app/mote_app.h"
#include "sorvi/mote/cli.h"

#include "actions/post_process.h"
#include "app_facts/resources.h"
#include "managers/history/commands.h"
#include "managers/history/manager.h"
#include "managers/transcription_jobs/jobs.h"
#include "tray/tray.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/manager.h"
#include "managers/transcription/commands.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi/dict_store/shared.h"
#include "sorvi/models/models.h"
#include "sorvi/polish/model/model.h"
#include "app/job_cloud.h"
#include "app/latency_links.h"
#include "app/sorvi_services.h"
#include "managers/transcription/app_kind.h"
#include "sorvi/latency/latency.h"
#include "sorvi/polish/host.h"
#include "sorvi/polish/polish.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi/speedtest/speedtest.h"
#include "actions/wiring.h"
#include "app/audio_manager.h"
#include "app_hooks/hooks.h"
#include "logging/logging.h"
#include "platform/base/log.h"
#include "platform/system/environment.h"
#include "user_errors/user_errors.h"

namespace app {
namespace {

// How long a file's text given on the command line waits for its polish.
constexpr std::chrono::seconds kFilePolishBound{180};

}  // namespace

std::expected<void, std::string> create_model_manager(platform::shell::Shell& shell) {
    if (shell.state().has<managers::model::ModelManager>()) return {};
    managers::model::ModelHost host;
    host.app_data_dir = [] { return portable::app_data_dir(); };
    host.resolve_resource = [](std::string_view relative) -> std::optional<std::filesystem::path> {
        auto p = resource_dir() / relative;
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return std::nullopt;
        return p;
    };
    host.settings = shell.state().try_get<settings::SettingsHost>().get();
    // The shell owns its emitter and outlives the manager.
    host.events = std::shared_ptr<platform::shell::EventEmitter>(std::shared_ptr<void>(), &shell.events());
    host.portable = portable::is_portable();
    host.launch_hf_home = managers::model::launch_hf_home();
    auto made = managers::model::ModelManager::create(std::move(host));
    if (!made) return std::unexpected(made.error());
    shell.state().manage(*made);
    return {};
}

std::expected<std::shared_ptr<managers::transcription::TranscriptionManager>, std::string> create_transcription_manager(
    platform::shell::Shell& shell) {
    using namespace managers::transcription;
    auto models = shell.state().try_get<managers::model::ModelManager>();
    if (!models) return std::unexpected(std::string("the model manager is missing"));
    TranscriptionHost host;
    if (auto settings = shell.state().try_get<settings::SettingsHost>())
        host.settings = [settings] { return settings::get_settings(*settings); };
    host.events = &shell.events();
    host.is_recording = [&shell] {
        auto audio = shell.state().try_get<managers::audio::AudioRecordingManager>();
        return audio && audio->is_recording();
    };
    host.resources = audio_toolkit::vad::resource_dir_lookup(resource_dir());
    host.vocabulary_terms = [] { return sorvi::dict_store::vocabulary_table(); };
    host.whole_text_chain_ready = [] { return polish::model::whole_text_chain_ready(); };
    host.latency = transcription_latency(sorvi::latency::state());
    host.polish = [](const std::string& text, const sorvi_text::pipeline::CleanOptions& options) {
        auto polished = polish::polish(text, options, current_app_kind());
        auto skipped = polish::skip_code(polished);
        return PolishedText(std::move(polished.text), std::move(skipped));
    };
    auto made = TranscriptionManager::create(std::move(host), model_source(std::move(models)));
    shell.state().manage<input::ComputeDevices>(compute_devices(made));
    return made;
}

namespace {

class HistoryForJobs final : public managers::transcription_jobs::JobHistory {
public:
    explicit HistoryForJobs(std::shared_ptr<managers::history::HistoryManager> h) : h_(std::move(h)) {}
    std::filesystem::path recordings_dir() const override { return h_->recordings_dir(); }
    std::expected<std::optional<managers::history::HistoryEntry>, std::string> get_entry_by_id(
        std::int64_t id) const override {
        auto r = h_->get_entry_by_id(id);
        if (!r) return std::unexpected(r.error().message);
        return std::move(*r);
    }
    std::expected<managers::history::HistoryEntry, std::string> save_import(const std::string& file_name,
                                                                           std::int64_t unix_s,
                                                                           const std::string& source_name) const override {
        managers::history::HistoryEntry e;
        e.file_name = file_name;
        e.timestamp = unix_s;
        e.source_name = source_name;
        auto r = h_->save_transcription(std::move(e));
        if (!r) return std::unexpected(r.error().message);
        return std::move(*r);
    }
    std::expected<void, std::string> update_transcription(std::int64_t id, std::string text,
                                                          std::optional<std::string> post,
                                                          std::optional<std::string> prompt) const override {
        auto r = h_->update_transcription(id, std::move(text), std::move(post), std::move(prompt));
        if (!r) return std::unexpected(r.error().message);
        return {};
    }

private:
    std::shared_ptr<managers::history::HistoryManager> h_;
};

}  // namespace

std::expected<void, std::string> create_job_queue(platform::shell::Shell& shell) {
    using namespace managers::transcription_jobs;
    if (shell.state().has<JobQueue>()) return {};
    auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>();
    auto history = shell.state().try_get<managers::history::HistoryManager>();
    if (!tm || !history) return {};
    JobWorld w;
    w.manager = tm;
    w.history = std::make_shared<HistoryForJobs>(history);
    w.events = &shell.events();
    w.tray_state = [&shell] { return static_cast<std::uint8_t>(tray::phase(shell)); };
    w.sync_tray = [&shell] { tray::sync_tray(shell); };
    w.post_process = [](const std::string& text, const settings::AppSettings& s, bool requested) {
        return actions::apply_post_processing(text, s, requested);
    };
    w.cloud = job_cloud(sky_app(shell), shell.state().try_get<settings::SettingsHost>());
    auto queue = std::make_shared<TranscriptionJobQueue>(std::move(w));
    try {
        queue->start();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    shell.state().manage<JobQueue>(queue);
    // The page shows the answer as it is: why, in the window's language;
    // the failure's own text is the log's.
    auto store = shell.state().try_get<settings::SettingsHost>();
    shell.state().manage(std::make_shared<commands::history::FileJob>(
        [queue, store](const std::string& path) -> commands::history::FileJob::result_type {
            auto entry = queue->import_file(path);
            if (entry) return std::move(*entry);
            platform::log::warn(managers::transcription_jobs::kJobsTarget, "The file {} was not taken in: {}",
                                platform::log::quoted(path), entry.error().text);
            const std::string language =
                store ? settings::get_settings(*store).app_language : settings::AppSettings{}.app_language;
            return std::unexpected(user_errors::import_error_text(language, entry.error().kind));
        }));
    return {};
}

sorvi::speedtest::World speed_test_world(platform::shell::Shell& shell) {
    using managers::audio::AudioRecordingManager;
    using managers::transcription::TranscriptionManager;
    auto settings = shell.state().try_get<settings::SettingsHost>();
    auto read_settings = [settings] { return settings ? settings::get_settings(*settings) : settings::AppSettings{}; };
    auto tm = shell.state().try_get<TranscriptionManager>();
    sorvi::speedtest::World w;
    w.settings = read_settings;
    w.load_model = [tm](const std::string& id) -> std::expected<void, std::string> {
        if (!tm) return std::unexpected(std::string("no transcription manager"));
        return tm->load_model(id);
    };
    w.prewarm = [] { polish::prewarm(); };
    w.wait_ready = [](std::chrono::nanoseconds limit) { return polish::sidecar::polish_sidecar().wait_ready(limit); };
    w.ensure_recorder = [&shell]() -> std::expected<void, std::string> {
        if (shell.state().has<AudioRecordingManager>()) return {};
        auto hooks = shell.state().try_get<AppHooks>();
        auto made = hooks && hooks->managers ? hooks->managers->create_audio_manager(shell, false)
                                             : create_audio_manager(shell, false);
        if (!made) return std::unexpected(made.error());
        return {};
    };
    w.recorder = [&shell] { return shell.state().try_get<AudioRecordingManager>(); };
    w.transcriber = [&shell, read_settings]() -> std::shared_ptr<actions::Transcriber> {
        auto m = shell.state().try_get<TranscriptionManager>();
        return m ? actions::transcriber_of(m, read_settings) : nullptr;
    };
    w.bound_backend = [tm]() -> std::optional<std::string> { return tm ? tm->loaded_backend() : std::nullopt; };
    w.paired = [tm] { return tm && tm->punctuation_partner_loaded(); };
    w.clock = platform::default_clock();
    return w;
}

cli::JobServices job_services(platform::shell::Shell& shell) {
    cli::JobServices s = cli::stand_in_job_services();
    s.available_models = [&shell] {
        auto models = shell.state().try_get<managers::model::ModelManager>();
        return models ? models->get_available_models() : std::vector<managers::model::ModelInfo>{};
    };
    s.is_product_model = [](std::string_view id) { return sorvi::models::find_product_model(id) != nullptr; };
    s.selected_model = [&shell] {
        auto settings = shell.state().try_get<settings::SettingsHost>();
        return settings ? settings::get_settings(*settings).selected_model : std::string();
    };
    // The file's text is polished as a dictation's is: the server is waited
    // for as long as the speed test's variable says, else as long as the
    // server itself may take to start. The text then waits for the model up
    // to its own bound, not a dictation's deadline.
    s.warm_polish = []() -> std::optional<bool> {
        polish::wait_without_user(kFilePolishBound);
        if (!polish::prewarm()) return std::nullopt;
        std::chrono::nanoseconds bound = polish::sidecar::ServerSpec{}.start_timeout;
        if (const auto raw = platform::system::process_environment().get(std::string(sorvi::speedtest::kWarmWaitVariable)))
            if (const auto ms = sorvi::speedtest::parse_warm_wait(*raw))
                bound = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 24ull * 3600 * 1000));
        return polish::server().wait_ready(bound);
    };
    // --dictionary: the word-list file's entries, as the job reads them and back.
    s.load_dictionary = [](const std::filesystem::path& path) -> std::expected<std::vector<cli::DictEntry>, std::string> {
        // The user's own file, read as it is: never repaired in its place.
        auto entries = sorvi::dict_store::load_entries(path, nullptr, false);
        if (!entries) return std::unexpected(entries.error());
        std::vector<cli::DictEntry> out;
        for (const auto& e : *entries) {
            auto raw = nlohmann::json::parse(strict_json::dump(strict_json::to_value(e)));
            out.push_back({e.written, raw.at("kind").get<std::string>(), e.enabled, std::move(raw)});
        }
        return out;
    };
    s.install_dictionary = [](const std::vector<cli::DictEntry>& given) {
        sorvi::dict_store::Entries entries;
        for (const auto& d : given)
            if (auto e = strict_json::read_text<sorvi::dict_store::SorviDictEntry>(d.raw.dump())) entries.push_back(std::move(*e));
        sorvi::dict_store::fix_by_command_line(entries);
    };
    s.speed_test = [](platform::shell::Shell& shell, const cli::CliArgs& a, const std::filesystem::path& wav) {
        logging::ConsoleLines err(stderr);
        return sorvi::speedtest::run(sorvi::speedtest::options_from(a, wav, platform::system::process_environment().get(
                                                                                std::string(sorvi::speedtest::kWarmWaitVariable))),
                                     speed_test_world(shell), std::cout, err);
    };
    s.meeting_run = [](platform::shell::Shell& shell, const cli::CliArgs& a) {
        const auto meetings = start_meetings(shell);
        logging::ConsoleLines err(stderr);
        return sorvi::mote::cli::run(*meetings, {a.meeting_notes, a.meeting_text, a.meeting_names, a.meeting_out},
                                     std::cout, err);
    };
    return s;
}

}  // namespace app
