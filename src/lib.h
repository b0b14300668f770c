#pragma once
// The desktop application run.
#include "cli/cli_args.h"

// Sets what the process and its libraries add to the environment, at
// launch before any thread runs: a variable added while another thread
// reads the environment can crash that thread (the C library frees the
// list it reads). Every role runs it first.
void settle_environment();

// Runs the desktop role; returns the process exit status when the run ends.
int run(cli::CliArgs args);
