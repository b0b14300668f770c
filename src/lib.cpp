#include "lib.h"

#include <cstdio>

#include "logging/logging.h"
#include "portable/portable.h"

int run(cli::CliArgs args) {
    const bool job = cli::cli_job(args);
    portable::portable_data_dir();
    auto log_dir = portable::app_log_dir();
    if (!log_dir) {
        std::fprintf(stderr, "Failed to initialize logging: %s\n", log_dir.error().c_str());
        return 1;
    }
    if (auto ok = logging::setup(job, *log_dir); !ok) {
        std::fprintf(stderr, "Failed to initialize logging: %s\n", ok.error().c_str());
        return 1;
    }
    // The shell, the managers and the command-line jobs are not part of this build yet.
    const char* missing = job ? "the command-line jobs are not available in this build"
                              : "the desktop application is not available in this build";
    platform::log::error("orvik_app_lib", "{}", missing);
    std::fprintf(stderr, "error: %s\n", missing);
    return 1;
}
