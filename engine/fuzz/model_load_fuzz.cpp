// Arbitrary bytes as a model file through taleverk_model_load_file: GGUF,
// legacy Whisper and legacy Silero files alike. A load must return a status
// (no crash, no undefined behaviour) and free what it made; no allocation
// may outgrow the file, which the run's small -rss_limit_mb enforces.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "taleverk.h"

namespace {

// The input lives in an anonymous memory file, opened by the loader through
// its /proc path: no disk writes, nothing left behind.
int input_file() {
    static const int fd = [] {
        const int f = memfd_create("model", MFD_CLOEXEC);
        if (f < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        taleverk_log_set(nullptr, nullptr);  // the loader's refusals are expected
        return f;
    }();
    return fd;
}

}  // namespace

// AddressSanitizer keeps freed memory aside to catch late uses, 256 MB of
// it by default, which alone would outgrow the small limit over a run: a
// smaller quarantine keeps the limit a bound on what the loads hold.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = input_file();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    taleverk_model* model = nullptr;
    const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &model);
    if ((st == TALEVERK_STATUS_OK) != (model != nullptr)) std::abort();
    taleverk_model_free(model);
    return 0;
}
