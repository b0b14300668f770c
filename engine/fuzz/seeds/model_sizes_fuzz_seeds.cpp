// Writes the seeds of model_sizes_fuzz into the folder given: every
// family's own file, without a change (the fuzzer's changes start there).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_variants.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const size_t n = tvk::fixtures::model_variants().size();
    for (size_t f = 0; f < n; ++f)
        std::ofstream(dir / ("family-" + std::to_string(f)), std::ios::binary) << static_cast<char>(f) << '\0';
    return 0;
}
