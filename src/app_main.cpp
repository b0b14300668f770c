#include "app_main.h"

#include <cstdio>

#include "cli/cli_args.h"
#include "engine_supervisor/worker.h"
#include "lib.h"
#include "platform/system/descriptors.h"
#include "platform/system/process.h"
#include "sorvi/mcp/server.h"

int app_main(std::span<const std::string> args) {
    settle_environment();
    // A write to a pipe whose reader has gone (a worker that died, a peer
    // that left) fails with an error instead of ending the process.
    platform::system::ignore_sigpipe();
    // Connections of the page server, recordings and the database draw on one
    // budget of descriptors: the whole of what the system allows.
    platform::system::raise_descriptor_limit();
    // The worker role is decided before anything else runs; it handles no
    // signal of its own.
    if (args.size() > 1 && args[1] == "--transcribe-worker") {
        platform::system::release_launch_signals();
        return engine_supervisor::worker::run(args);
    }

    auto parsed = cli::parse(args);
    if (!parsed) {
        std::fputs(parsed.error().out.c_str(), stdout);
        std::fputs(parsed.error().err.c_str(), stderr);
        std::fflush(stdout);
        return parsed.error().status;
    }
    if (parsed->mcp) {
        platform::system::release_launch_signals();
        return sorvi::mcp::server::run(parsed->mcp_data);
    }
    return run(std::move(*parsed));
}
