#include "lib.h"

#include <cstdio>

int run(cli::CliArgs args) {
    std::fputs("error: the desktop application is not available in this build\n", stderr);
    return 1;
}
