#include "lib.h"

#include <chrono>
#include <cstdio>

#include "catalog/catalog.h"
#include "cli/list_models.h"
#include "logging/logging.h"
#include "managers/model/manager.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "setup/setup.h"

namespace {

// Ends a start-up step that cannot go on, before the logging service exists:
// the message on standard error only (standard output is a job's results).
int fatal_unlogged(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// Ends a start-up step that cannot go on: the message on standard error and in the log.
int fatal(const std::string& message) {
    platform::log::error("orvik_app_lib", "{}", message);
    return fatal_unlogged(message);
}

// The exit of a role this build does not have yet.
int not_available(const char* what) {
    platform::log::error("orvik_app_lib", "{} not available in this build", what);
    std::fprintf(stderr, "error: %s not available in this build\n", what);
    return 1;
}

// What the desktop launch does before the desktop application exists: the
// settings through the store, the log level they set, and the notice of
// credentials kept for this run only.
int desktop(const cli::CliArgs& args) {
    auto data_dir = portable::app_data_dir();
    if (!data_dir) return fatal("Failed to initialize store: " + data_dir.error());
    auto program = settings::open_program_settings(*data_dir, portable::portable_data_dir().value_or(""));
    auto loaded = settings::try_get_settings(program.host);
    if (!loaded) return fatal(loaded.error().message);
    settings::AppSettings s = std::move(*loaded);
    setup::apply_debug_option(args.debug, s);
    setup::apply_log_settings(s);
    if (program.credentials_notice) {
        std::fprintf(stderr, "%s\n", setup::notice_text(*program.credentials_notice, s.app_language).c_str());
    }

    // The backup thread of this load finishes before the process ends.
    if (program.host.run->backup_written) program.host.run->wait_backups(1, std::chrono::seconds(5));
    return not_available("the desktop application is");
}

// The model list of a command-line job: only the model manager is made.
int list_models(const cli::CliArgs& args) {
    auto data_dir = portable::app_data_dir();
    if (!data_dir) return fatal("Failed to initialize store: " + data_dir.error());
    auto program = settings::open_program_settings(*data_dir, portable::portable_data_dir().value_or(""));
    managers::model::ModelHost host;
    host.app_data_dir = [d = *data_dir]() -> std::expected<std::filesystem::path, std::string> { return d; };
    host.settings = &program.host;
    host.portable = portable::is_portable();
    host.launch_hf_home = managers::model::launch_hf_home();
    auto manager = managers::model::ModelManager::create(std::move(host));
    if (!manager) return fatal(manager.error());
    const std::string listing = cli::model_listing((*manager)->get_available_models(), args.json);
    std::fputs(listing.c_str(), stdout);
    std::fflush(stdout);
    if (program.host.run->backup_written) program.host.run->wait_backups(1, std::chrono::seconds(5));
    return 0;
}

}  // namespace

int run(cli::CliArgs args) {
    const bool job = cli::cli_job(args);
    // HF_HOME as the process got it, before portable mode may change it.
    managers::model::read_hf_home();
    catalog::install_language_source();
    auto log_dir = portable::app_log_dir();
    if (!log_dir) return fatal_unlogged("Failed to initialize logging: " + log_dir.error());
    if (auto ok = logging::setup(job, *log_dir); !ok)
        return fatal_unlogged("Failed to initialize logging: " + ok.error());
    if (!job) return desktop(args);
    // Of the command-line jobs, only the model list is part of this build.
    if (args.list_models && !args.list_devices && !args.transcribe_file && !args.meeting_notes && !args.meeting_text)
        return list_models(args);
    return not_available("the command-line jobs are");
}
