// Model files of every family, written by the test-model writers with the
// sizes, the keys or both changed as the input says, then loaded and put
// through what a caller does with a model (a run, a batch, a stream, the
// voice feed). A file either fails to load or gives a model whose every
// call ends with a status, a failure with its error line: no abort, no
// undefined behaviour, no failure without a word.
//
// The input: a family, a mode (bit 0: the keys alone change, the tensors
// keep the family's own sizes), then pairs of a choice (one of the family's
// sizes or UINT32 keys) and a value near the default (none, one, its
// neighbours, twice it, and for a key the largest values a UINT32 holds).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "model_variants.h"

using namespace tvk::fixtures;

namespace {

constexpr int kMaxChanges = 8;

int model_file() {
    static const int fd = [] {
        const int f = memfd_create("model", MFD_CLOEXEC);
        if (f < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return f;
    }();
    return fd;
}

struct Input {
    const uint8_t* p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// A value near v: small ones, its neighbours, twice and half of it; for a
// key also the values past INT32_MAX a UINT32 can hold.
int64_t near(int64_t v, uint8_t pick, bool key) {
    const int64_t values[] = {0,     1,     2,     3,     4,     5,      6,     7,     8,         16,
                              v - 2, v - 1, v + 1, v + 2, 2 * v, v / 2, 3 * v / 2, 32, 4294967295LL, 2147483648LL};
    const size_t n = key ? std::size(values) : std::size(values) - 2;
    const int64_t x = values[pick % n];
    return x < 0 ? 0 : x;
}

}  // namespace

// AddressSanitizer keeps 256 MB of freed memory aside by default; the
// writer's and the loader's buffers would fill the run's memory limit.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const std::vector<ModelVariants>& all = model_variants();
    const ModelVariants& v = all[in.next() % all.size()];
    const bool keys_only = (in.next() & 1) != 0;
    const std::vector<U32Key>& keys = u32_keys(v);
    std::vector<int32_t> key_sizes = v.defaults, tensor_sizes = v.defaults;
    std::vector<std::pair<std::string, uint32_t>> overrides;
    for (int c = 0; c < kMaxChanges && in.more(); ++c) {
        const size_t choice = in.next() % (v.sizes.size() + keys.size());
        const uint8_t pick = in.next();
        if (choice < v.sizes.size()) {
            const auto x = static_cast<int32_t>(near(v.defaults[choice], pick, false));
            key_sizes[choice] = x;
            if (!keys_only) tensor_sizes[choice] = x;
        } else {
            const U32Key& k = keys[choice - v.sizes.size()];
            overrides.emplace_back(k.key, static_cast<uint32_t>(near(k.value, pick, true)));
        }
    }
    const int fd = model_file();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        GgufBuilder b = v.build(key_sizes, tensor_sizes);
        for (const auto& [key, value] : overrides) b.u32(key, value);
        if (ftruncate(fd, 0) != 0) std::abort();
        b.write(path);
    } catch (const std::exception&) {
        return 0;  // sizes the writer cannot make a file of
    }
    const Workout w = work_out(path);
    if (!w.silent_failure.empty()) {
        std::fprintf(stderr, "%s: %s failed without an error line (loaded %d; %s)\n", v.family.c_str(),
                     w.silent_failure.c_str(), w.load, w.calls.c_str());
        std::abort();
    }
    return 0;
}
