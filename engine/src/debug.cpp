/*
 * Reads switches from the environment and, once init_dump_dir has found a dump directory, writes
 * float tensors there as a raw .f32 file with a .json sidecar. Both tensor entry points first
 * bring their values into host memory, then share one writer with dump_host_f32; the swapped
 * variant goes through dump_host_f32 itself. One mutex-guarded state holds the directory and a
 * stack of stage prefixes for file names. Until init_dump_dir has run, pushes, marks and dumps
 * return without effect. Problems are printed to standard error and never reported to the caller.
 */
#include "debug.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace tvk {

// The pointer belongs to the environment, so a caller that keeps the value has to copy it, as
// init_dump_dir does into its string.
const char* getenv_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Only the first character counts: "0" and "01" are off, while "1", "no" and "false" are all on.
bool env_flag(const char* name) {
    const char* v = getenv_nonempty(name);
    return v != nullptr && v[0] != '0';
}

// The order decides the outcome when both variables are on: force runs last and wins. With neither
// on, a and b keep the caller's values.
void apply_flash_attn_env(bool& a, bool& b) {
    if (env_flag("TALEVERK_NO_FLASH")) a = b = false;
    if (env_flag("TALEVERK_FORCE_FLASH")) a = b = true;
}

const char* backend_kind_name(int32_t kind) {
    switch (kind) {
        case 1: return "cpu";
        case 2: return "metal";
        case 3: return "vulkan";
        case 4: return "cuda";
        case 5: return "rocm";
        case 6: return "sycl";
        case 7: return "accel";
        case 8: return "gpu";
        default: return "unknown";
    }
}

namespace debug {
namespace {

// mu guards the other fields. It is not recursive, so a function that calls dump_enabled() must do
// so before taking the lock itself.
struct DumpState {
    std::mutex mu;
    bool initialised = false;
    bool enabled = false;
    std::string dir;
    std::vector<std::string> stages;
};

// A function-local static is built on first use, and the language makes that first construction
// thread-safe.
DumpState& state() {
    static DumpState s;
    return s;
}

// Names become file names: no control bytes, no path separators.
bool safe_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '/' || c == '\\') return false;
    }
    return true;
}

const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// JSON has no infinity or NaN, so those become null. Nine significant digits are enough to read a
// float back exactly: 0.1f is written as 0.100000001.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Only the innermost stage becomes the prefix, and no separator is added: after pushing "run." and
// then "enc.", the name "out" gives "enc.out".
std::string stem_for(const char* name) {
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    return s.stages.empty() ? std::string(name) : s.stages.back() + name;
}

// The result of fclose is dropped here, which is why write_dump calls fflush and checks it while
// the file is still open.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes <stem>.f32 and <stem>.json; problems are printed with the caller's prefix.
void write_dump(const char* who, const char* name, const std::string& stem, const std::string& sidecar_name,
                const float* data, size_t n, const std::vector<int64_t>& shape, const char* stage) {
    // NaN fails both comparisons, so it leaves min and max alone but turns the mean into null. If
    // every value is NaN, the infinities remain and all three are written as null. Callers pass n
    // above zero, which the division for the mean relies on.
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] < mn) mn = data[i];
        if (data[i] > mx) mx = data[i];
        sum += data[i];
    }
    const std::string base = state().dir + "/" + stem;

    const std::string data_path = base + ".f32";
    {
        // The inner scope closes the data file before the sidecar is started, and a failure here
        // returns early, so no new sidecar is written for data that could not be stored.
        File f(std::fopen(data_path.c_str(), "wb"));
        if (!f) {
            print("%s(\"%s\"): cannot open %s for write", who, name, data_path.c_str());
            return;
        }
        if (std::fwrite(data, sizeof(float), n, f.get()) != n || std::fflush(f.get()) != 0) {
            print("%s(\"%s\"): write failed for %s", who, name, data_path.c_str());
            return;
        }
    }

    std::string shape_text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) shape_text += ", ";
        shape_text += std::to_string(shape[i]);
    }
    shape_text += "]";
    std::string json = "{\n";
    json += "  \"name\": \"" + sidecar_name + "\",\n";
    if (stage != nullptr && stage[0] != '\0') json += "  \"stage\": \"" + std::string(stage) + "\",\n";
    json += "  \"shape\": " + shape_text + ",\n";
    json += "  \"dtype\": \"f32\",\n";
    json += "  \"layout\": \"row-major\",\n";
    json += "  \"min\": " + number(mn) + ",\n";
    json += "  \"max\": " + number(mx) + ",\n";
    json += "  \"mean\": " + number(sum / static_cast<double>(n)) + ",\n";
    json += "  \"source\": { \"kind\": \"taleverk\" }\n";
    json += "}\n";

    const std::string json_path = base + ".json";
    File f(std::fopen(json_path.c_str(), "w"));
    if (!f) {
        print("%s(\"%s\"): cannot open %s for write", who, name, json_path.c_str());
        return;
    }
    if (std::fwrite(json.data(), 1, json.size(), f.get()) != json.size() || std::fflush(f.get()) != 0)
        print("%s(\"%s\"): write failed for %s", who, name, json_path.c_str());
}

}  // namespace

// Messages longer than the buffer are cut off, not overrun. No dump state is touched, so it may be
// called with the state's lock held.
void print(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "taleverk-debug: %s\n", line);
}

bool init_dump_dir() {
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    if (s.initialised) return s.enabled;
    // Set before the variable is read, so that an unset variable is remembered too and later calls
    // keep answering false until reset_for_testing.
    s.initialised = true;
    s.enabled = false;
    const char* dir = getenv_nonempty("TALEVERK_DUMP_DIR");
    if (dir == nullptr) return false;
    s.dir = dir;
    s.enabled = true;
    print("dumping tensors to %s", dir);
    return true;
}

bool dump_enabled() {
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    return s.initialised && s.enabled;
}

void reset_for_testing() {
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    s.initialised = s.enabled = false;
    s.dir.clear();
    s.stages.clear();
}

// A null stage pushes nothing, so it must not be matched by a pop_stage, which would remove an
// outer stage.
void push_stage(const char* stage) {
    if (stage == nullptr || !dump_enabled()) return;
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    s.stages.emplace_back(stage);
}

void pop_stage() {
    if (!dump_enabled()) return;
    DumpState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.stages.empty()) s.stages.pop_back();
}

void mark_dump_output(ggml_tensor* t) {
    if (t == nullptr || !dump_enabled()) return;
    // An output's memory is not reused by the graph allocator for later nodes. A view owns no
    // memory, so the mark has to reach each tensor along its view_src chain, or the values could
    // be overwritten before they are dumped.
    for (ggml_tensor* cur = t; cur != nullptr; cur = cur->view_src) ggml_set_output(cur);
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
    if (!dump_enabled()) return;
    if (t == nullptr) return print("dump_tensor(\"%s\"): null tensor", or_null(name));
    if (!safe_name(name)) return print("dump_tensor: rejecting unsafe name \"%s\"", or_null(name));
    if (t->type != GGML_TYPE_F32)
        return print("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) return print("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (nbytes % sizeof(float) != 0)
        return print("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    if (t->buffer == nullptr && t->data == nullptr) return print("dump_tensor(\"%s\"): tensor has no data", name);
    std::unique_ptr<float[]> host(new (std::nothrow) float[nbytes / sizeof(float)]);
    if (!host) return print("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    // A tensor with a backend buffer may live in device memory, so its bytes are fetched through
    // the backend; without a buffer, data is an ordinary host pointer.
    if (t->buffer != nullptr)
        ggml_backend_tensor_get(t, host.get(), 0, nbytes);
    else
        std::memcpy(host.get(), t->data, nbytes);

    // Trailing dimensions of 1 are dropped and the rest reversed, because ggml lists the
    // fastest-varying dimension first and row-major shapes list it last. For example, ne = {80,
    // 100, 1, 1} gives last = 1 and the shape [100, 80]; a single value gives [1].
    int last = 0;
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
        if (t->ne[i] != 1) last = i;
    std::vector<int64_t> shape;
    for (int i = last; i >= 0; --i) shape.push_back(t->ne[i]);
    // The sidecar gets the bare name here, while the file name carries the stage prefix;
    // dump_host_f32 puts the prefixed name in both.
    write_dump("dump_tensor", name, stem_for(name), name, host.get(), nbytes / sizeof(float), shape, stage);
}

void dump_tensor_swapped(const char* name, const ggml_tensor* t, const char* stage) {
    if (!dump_enabled()) return;
    if (t == nullptr) return print("dump_tensor(\"%s\"): null tensor", or_null(name));
    if (t->type != GGML_TYPE_F32 || t->ne[2] != 1 || t->ne[3] != 1)
        return print("dump_tensor(\"%s\"): only two-dimensional fp32 can be swapped", name);
    if (t->buffer == nullptr && t->data == nullptr) return print("dump_tensor(\"%s\"): tensor has no data", name);
    const int64_t a = t->ne[0], b = t->ne[1];
    std::vector<float> rows, swapped;
    try {
        rows.resize(static_cast<size_t>(a * b));
        swapped.resize(rows.size());
    } catch (const std::bad_alloc&) {
        return print("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, 2 * rows.size() * sizeof(float));
    }
    // Row by row: the tensor may be a view whose rows are not packed.
    for (int64_t j = 0; j < b; ++j) {
        float* row = rows.data() + j * a;
        if (t->buffer != nullptr)
            ggml_backend_tensor_get(t, row, static_cast<size_t>(j) * t->nb[1], static_cast<size_t>(a) * sizeof(float));
        else
            std::memcpy(row, static_cast<const char*>(t->data) + j * t->nb[1], static_cast<size_t>(a) * sizeof(float));
    }
    // With a = 3 and b = 2, the rows 0 1 2 and 3 4 5 become 0 3 1 4 2 5, written with shape [3,
    // 2].
    for (int64_t j = 0; j < b; ++j)
        for (int64_t i = 0; i < a; ++i) swapped[static_cast<size_t>(i * b + j)] = rows[static_cast<size_t>(j * a + i)];
    const int64_t shape[] = {a, b};
    dump_host_f32(name, swapped.data(), a * b, shape, 2, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t n_shape,
                   const char* stage) {
    if (!dump_enabled()) return;
    if (data == nullptr || n <= 0) return print("dump_host_f32(\"%s\"): null data or zero elements", or_null(name));
    if (!safe_name(name)) return print("dump_host_f32: rejecting unsafe name \"%s\"", or_null(name));
    if (shape == nullptr || n_shape <= 0) return print("dump_host_f32(\"%s\"): missing shape", name);
    // The product of the shape must equal n, so a reader can trust the sidecar to describe the
    // whole data file: {3, 4} is accepted only with n = 12.
    int64_t product = 1;
    for (int32_t i = 0; i < n_shape; ++i) {
        if (shape[i] < 1)
            return print("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                         static_cast<long long>(shape[i]));
        product *= shape[i];
    }
    if (product != n)
        return print("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                     static_cast<long long>(product), static_cast<long long>(n));
    const std::string stem = stem_for(name);
    write_dump("dump_host_f32", name, stem, stem, data, static_cast<size_t>(n),
               std::vector<int64_t>(shape, shape + n_shape), stage);
}

}  // namespace debug
}  // namespace tvk
