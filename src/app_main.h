#pragma once
// The program's entry: chooses the process role and returns the exit status.
#include <span>
#include <string>

// `args[0]` is the program path.
int app_main(std::span<const std::string> args);
