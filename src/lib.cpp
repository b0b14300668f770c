#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "actions/dictation.h"
#include "app/dictation_road.h"
#include "app_hooks/hooks.h"
#include "app/managers.h"
#include "app/input_layer.h"
#include "app_facts/resources.h"
#include "app/sorvi_services.h"
#include "app_identity.h"
#include "catalog/catalog.h"
#include "cli/headless.h"
#include "command_frame/handler.h"
#include "context/context.h"
#include "logging/logging.h"
#include "managers/model/manager.h"
#include "platform/base/lifetime.h"
#include "platform/base/log.h"
#include "platform/credentials/credential_store.h"
#include "platform/input/desktop.h"
#include "platform/shell/page_shell.h"
#include "platform/shell/single_instance.h"
#include "platform/system/environment.h"
#include "platform/system/process.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "setup/app_setup.h"
#include "setup/setup.h"
#include "signal_handle.h"
#include "sorvi/net/local_services.h"
#include "sorvi/oppdatering/config.h"
#include "sorvi/oppstart/start.h"
#include "sorvi/oppstart/visibility.h"
#include "sorvi/support/panic.h"
#include "system_languages/system_languages.h"
#include "utils/env_flag.h"
#include "overlay/overlay.h"
#include "commands/start_catalogue.h"
#include "managers/history/manager.h"
#include "sorvi/dict_store/start.h"
#include "version.h"
#include "web/assets.h"

namespace {

constexpr std::string_view kTarget = "orvik_app_lib";
constexpr int kFatal = 101;

// The shell while its loop runs, for the log records sent to the pages.
std::atomic<platform::shell::Shell*> g_page_shell{nullptr};

// The typed events, in the order the pages' bindings know them.
const std::vector<std::string> kTypedEvents = {"history-update-payload",      "transcription-job",
                                               "stream-text-event",           "stream-phase-event",
                                               "recording-state-event",       "transcription-complete-event"};

// A start-up step that cannot go on, before the logging service exists: the
// message on standard error only (standard output is a job's results).
int fatal_unlogged(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return kFatal;
}

int fatal(const std::string& message) {
    platform::log::error(kTarget, "{}", message);
    return fatal_unlogged(message);
}

// The second launches the instance takes (on its own thread): each handed
// to the main thread once the start-up has set the program up, those taken
// before then kept until it has; none after the loop.
class SecondLaunches {
public:
    void take(platform::shell::SecondLaunch launch) {
        std::lock_guard lk(mu_);
        if (shell_) deliver(*shell_, std::move(launch));
        else if (open_) early_.push_back(std::move(launch));
    }
    void set_up(platform::shell::Shell& shell) {
        std::lock_guard lk(mu_);
        shell_ = &shell;
        for (auto& l : early_) deliver(shell, std::move(l));
        early_.clear();
    }
    void close() {
        std::lock_guard lk(mu_);
        shell_ = nullptr;
        open_ = false;
        early_.clear();
    }

private:
    static void deliver(platform::shell::Shell& shell, platform::shell::SecondLaunch launch) {
        platform::shell::Shell* s = &shell;
        s->main_thread().post([s, args = std::move(launch.args)] { handle_second_launch(*s, args); });
    }
    std::mutex mu_;
    platform::shell::Shell* shell_ = nullptr;
    bool open_ = true;
    std::vector<platform::shell::SecondLaunch> early_;
};

// Builds the application context on a thread with an 8 MiB stack.
std::expected<context::ApplicationContext, std::string> build_context() {
    struct Job {
        std::optional<std::expected<context::ApplicationContext, std::string>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result = context::generated_context(
                    std::make_unique<platform::shell::TableAssetProvider>(web::embedded_assets()));
            } catch (const std::exception& e) {
                j->result = std::unexpected(std::string(e.what()));
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("failed to spawn the context thread"));
    pthread_join(t, nullptr);
    return std::move(*job.result);
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> out;
    std::string cur;
    for (char c : ss.str()) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

}  // namespace

void settle_environment() {
    // The tensor library's Metal residency switch (kept for the engine's other builds).
    if (utils::env_text("ORVIK_METAL_RESIDENCY") == "1") ::unsetenv("GGML_METAL_NO_RESIDENCY");
    else ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
    // The tensor library's CPU backend adds its OpenMP wait (200 ms) where
    // it is not set, when the first model loads: on that thread, beside the
    // others. The same value, here first.
    platform::system::default_for_this_process("KMP_BLOCKTIME", "200");
    platform::shell::PageShell::prepare_environment();
}

int run(cli::CliArgs args) {
    // The signal handlers before anything else of a desktop launch: a press
    // or a quit sent while the program starts (held back since its first
    // instruction) waits until it can be taken. A job keeps the default actions.
    if (!cli::cli_job(args))
        if (auto r = SignalThread::install(); !r)
            return fatal_unlogged("failed to register transcription signal handlers: " + r.error());
    platform::system::release_launch_signals();
    // The keyboard heard from here on: a press while the program starts
    // reaches the key listener once it runs.
    if (!cli::cli_job(args)) platform::input::start_hearing_keys();
    // The keyring, which the settings' first read needs, found beside the
    // steps up to it.
    platform::credentials::start_opening_system_credentials();
    // 1, 2. The context, then the panic hook.
    auto ctx = build_context();
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return kFatal;
    }
    sorvi::support::install_panic_hook();
    // 3. Services moved onto this machine, then: is the updater configuration ours?
    const auto local = sorvi::net::local_services_of_this_build();
    sorvi::net::set_local_services(local);
    auto up = ctx->config.service_settings.find("updater");
    const auto not_own = [] {
        platform::log::warn("orvik_app_lib::sorvi::oppdatering",
                            "oppdatering: the updater config is not Vokra's own; update checks are off");
    };
    bool local_not_own = false;
    if (local.release_manifest) {
        // A local release host signs with a key of its own.
        local_not_own = !sorvi::oppdatering::minisign_key_id(*local.release_key).has_value();
        sorvi::oppdatering::set_config_is_own(!local_not_own);
        sorvi::oppdatering::set_updater_section(
            nlohmann::json{{"endpoints", {*local.release_manifest}}, {"pubkey", *local.release_key}});
    } else {
        // Decided when first asked: the endpoints' check parses URLs with
        // libcurl, which the start does not need before its first view.
        std::optional<nlohmann::json> section;
        if (up != ctx->config.service_settings.end()) {
            section = up->second;
            sorvi::oppdatering::set_updater_section(up->second);
        }
        sorvi::oppdatering::set_config_is_own_by([section = std::move(section), not_own] {
            const bool own = sorvi::oppdatering::updater_config_is_own(section ? &*section : nullptr);
            if (!own) not_own();
            return own;
        });
    }
    // 4, 5. Environment (settled at launch: settle_environment), then the
    // model hub's home as the process got it and the portable folder (which
    // may point it into the folder).
    managers::model::read_hf_home();
    catalog::install_language_source();

    // 6. Logging.
    const bool job = cli::cli_job(args);
    auto log_dir = portable::app_log_dir();
    if (!log_dir) return fatal_unlogged("Failed to initialize logging: " + log_dir.error());
    {
        // The page target reaches the windows once the shell exists.
        logging::Options lo;
        lo.cli_job = job;
        lo.filter_value = platform::system::process_environment().get(logging::kFilterVariable);
        lo.log_dir = *log_dir;
        lo.page = [](std::string_view event, const std::string& payload) {
            if (auto* s = g_page_shell.load()) s->events().emit(event, nlohmann::json::parse(payload, nullptr, false));
        };
        auto service = logging::build(std::move(lo));
        if (!service) return fatal_unlogged("Failed to initialize logging: " + service.error());
        logging::install(std::move(*service));
    }
    for (const auto& why : local.refused) platform::log::warn("orvik_app_lib::sorvi::net", "{}", why);
    if (local.backend)
        platform::log::warn("orvik_app_lib::sorvi::net", "the back end is {} ({})", *local.backend,
                            sorvi::net::kBackendVariable);
    if (local.release_manifest)
        platform::log::warn("orvik_app_lib::sorvi::oppdatering", "oppdatering: releases come from {} ({})",
                            *local.release_manifest, sorvi::net::kReleaseVariable);
    if (local_not_own) not_own();

    // Single instance (not for a command-line job): a second launch hands its
    // arguments over and ends here.
    std::unique_ptr<platform::shell::SingleInstance> instance;
    auto launches = std::make_shared<SecondLaunches>();
    if (!job) {
        const auto rt = utils::env_text("XDG_RUNTIME_DIR");
        std::error_code ec;
        const auto args_of_launch = own_arguments();
        auto claimed = platform::shell::SingleInstance::claim(
            std::string(vokra::kAppIdentifier), rt && !rt->empty() ? std::filesystem::path(*rt) : std::filesystem::path(),
            {args_of_launch, std::filesystem::current_path(ec).string()},
            [launches](platform::shell::SecondLaunch l) { launches->take(std::move(l)); });
        if (!claimed) return fatal("Failed to start the single-instance service: " + claimed.error());
        if ((*claimed)->role() == platform::shell::SingleInstance::Role::Forwarded) return 0;
        instance = std::move(*claimed);
        // A launch with an action that found no instance running (it came at
        // the same instant as a plain launch, or started the program) is
        // taken as that action once the program is up, not lost.
        if (forwards_an_action(args_of_launch)) launches->take({args_of_launch, {}});
    }

    // Settings, and the notice of keys kept for this run only.
    auto data_dir = portable::app_data_dir();
    if (!data_dir) return fatal("Failed to initialize store: " + data_dir.error());
    auto program = settings::open_program_settings(*data_dir, portable::portable_data_dir().value_or(""));
    auto settings_host = std::make_shared<settings::SettingsHost>(program.host);
    auto loaded = settings::try_get_settings(*settings_host);
    if (!loaded) return fatal(loaded.error().message);
    if (program.credentials_notice)
        std::fprintf(stderr, "%s\n", setup::notice_text(*program.credentials_notice, loaded->app_language).c_str());

    // The command catalogue, built once before the shell and kept with its
    // builder; nothing reads it at run time.
    auto catalogue = std::make_unique<app::BuiltCatalogue>(app::build_catalogue());

    // 7 to 12. The shell.
    // The command handler outlives the shell, whose request threads call it;
    // until it exists every name is unknown.
    std::unique_ptr<command_frame::Dispatcher> dispatcher;
    std::atomic<command_frame::Dispatcher*> handler{nullptr};
    platform::shell::PageShellConfig c;
    c.identifier = ctx->config.identifier;
    c.product_name = ctx->config.product_name.value_or("Vokra");
    c.version = ctx->config.version.value_or(vokra::build_version());
    c.authority = ctx->authority;
    c.roots = {*data_dir, app::resource_dir()};
    c.asset_scope = ctx->config.app.asset_scope.allow;
    auto* assets = ctx->assets.get();
    auto config = std::make_shared<context::AppConfig>(ctx->config);
    c.policy_for = [assets, config](const std::string& key) {
        std::vector<std::string> scripts, styles;
        for (const auto& h : assets->hash_sources_for(key))
            (h.kind == platform::shell::HashKind::script ? scripts : styles).emplace_back(h.text);
        return context::page_policy(*config, scripts, styles);
    };
    c.assets = std::move(ctx->assets);
    c.start_script = platform::shell::start_script(system_languages::start_script(system_languages::suggestion()));
    c.headless = job;
    c.icon = context::app_icon(128);
    if (auto lf = utils::env_text(platform::shell::kLaunchFileVariable); lf && !lf->empty()) c.launch_file = *lf;
    c.opener = std::make_shared<platform::shell::XdgOpener>(platform::system::process_spawner());
#ifndef NDEBUG
    c.debug_build = true;
#endif
    setup::SetupContext setup_ctx{args, job, kTypedEvents};
    c.setup = [setup_ctx, launches](platform::shell::Shell& s) {
        auto r = setup::app_setup(s, setup_ctx);
        if (r) launches->set_up(s);
        return r;
    };
    c.on_window_event = setup::on_window_event;
    c.on_run_event = setup::on_run_event;
    c.command_handler = [&handler](const platform::shell::Invocation& inv, std::shared_ptr<platform::shell::Responder> r) {
        auto* d = handler.load(std::memory_order_acquire);
        return d && d->handle(inv, std::move(r));
    };
    auto built = platform::shell::PageShell::build(std::move(c));
    if (!built) return fatal("Failed to build the application: " + built.error());
    auto& shell = **built;
    dispatcher = std::make_unique<command_frame::Dispatcher>(shell);
    catalogue.reset();

    // 10. Managed state.
    shell.state().manage(std::make_shared<cli::CliArgs>(args));
    shell.state().manage(settings_host);
    shell.state().manage(std::make_shared<app::AppHooks>(app::program_hooks()));
    auto jobs = app::job_services(shell);
    shell.state().manage(std::make_shared<cli::JobServices>(std::move(jobs)));
    auto words = std::make_shared<sorvi::dict_store::WordLists>(
        sorvi::dict_store::process_word_list_app(),
        [&shell] { return shell.state().try_get<managers::history::HistoryManager>(); });
    shell.state().manage<sorvi::ordliste::WordListService>(words);
    auto product = app::product_services();
    sorvi::dict_store::attach_to_start_up(product, words->app());
    shell.state().manage(std::make_shared<sorvi::oppstart::ProductServices>(std::move(product)));
    handler.store(dispatcher.get(), std::memory_order_release);

    // 13. Start hidden as an accessory (no task-bar entry)?
    if (!job) {
        const auto s = settings::get_settings(*settings_host);
        auto hooks = shell.state().get<app::AppHooks>();
        if (sorvi::oppstart::start_as_accessory(setup::startup_inputs(s, args, *hooks))) {
            platform::log::info(kTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
            (void)shell.set_activation_policy(platform::shell::ActivationPolicy::Accessory);
        }
    }
    g_page_shell = &shell;

    // 14. The loop.
    const int status = shell.run();
    // The quit, in order: no new calls (the page server stopped with the
    // loop), the synchronous commands, the take in flight, the key and
    // overlay threads, then every piece of work still using the program's
    // objects (command tasks, history sweeps, ...), told to stop and waited
    // for; the log goes last, with the process.
    dispatcher->stop();
    g_page_shell = nullptr;
    launches->close();
    // A launch from here on waits for this process to end and starts afresh.
    if (instance) instance->stop_listening();
    // A take still being transcribed, stored or pasted gets a moment to finish
    // (a paste's wait for its window's read ended with the loop's exit).
    if (auto road = shell.state().try_get<actions::Dictation>(); road && !road->wait_takes_for(std::chrono::seconds(5)))
        platform::log::warn(kTarget, "A dictation was still running at exit");
    app::stop_input_layer(shell);
    overlay::stop_threads(shell);
    if (auto left = platform::lifetime::quit(std::chrono::seconds(5)); !left.empty()) {
        std::string names;
        for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
        platform::log::warn(kTarget, "Still running at exit: {}", names);
    }
    instance.reset();
    if (program.host.run->backup_written) program.host.run->wait_backups(1, std::chrono::seconds(5));
    // The shell and its managers are not torn down: threads of theirs may
    // still run (bounded waits above), and the process ends next
    // (platform::lifetime::end_process), the log with it.
    (void)built->release();
    return status;
}
