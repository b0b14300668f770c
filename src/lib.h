#pragma once
// The desktop application run.
#include "cli/cli_args.h"

// Runs the desktop role; returns the process exit status when the run ends.
int run(cli::CliArgs args);
