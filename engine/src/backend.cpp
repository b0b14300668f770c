/*
 * Finds the compute devices that ggml offers, filters them by an allow mask, and picks, starts and
 * frees the backends a model runs on. The first device listing registers the compiled-in backends,
 * and scanning a directory adds modules to the same list. Selection then fills a BackendSelection
 * with the primary device first, if it is a GPU, and the CPU last. All of this shares one
 * BackendState. The first gate check fixes the mask, so a caller who wants another mask must set
 * it before any device is listed.
 */
#include "backend.h"
#include "graph_threads.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "compute_pool.h"
#include "debug.h"
#include "graph_memory.h"
#include "guard.h"
#include "helped_product.h"
#include "log.h"
#include "platform/system/cpus.h"
#include "records.h"

namespace fs = std::filesystem;

namespace tvk {
namespace {

// Sits just above the 32 mask bits in the same atomic, so one operation can both read the mask and
// freeze it. Casting the value to uint32_t drops this bit.
constexpr uint64_t kFixedBit = uint64_t{1} << 32;
// ORed into every effective mask, so neither the program nor the environment can exclude the CPU.
constexpr uint32_t kCpuBit = TALEVERK_ALLOW_CPU;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Building a std::string from a null pointer is undefined, so names that come from ggml pass
// through here.
const char* nz(const char* s) { return s != nullptr ? s : ""; }

// Wraps a ggml device that ggml itself owns. The names are copied once at construction, so
// references from props() hold for the wrapper's whole life, while memory() asks the device anew
// on each call.
class GgmlDevice final : public taleverk_device {
public:
    explicit GgmlDevice(ggml_backend_dev_t dev) : dev_(dev) {
        ggml_backend_dev_props p{};
        ggml_backend_dev_get_props(dev, &p);
        props_.name = nz(ggml_backend_dev_name(dev));
        props_.description = nz(ggml_backend_dev_description(dev));
        props_.props_name = nz(p.name);
        props_.props_description = nz(p.description);
        // Left unset when ggml reports none, which taleverk_device_get_info passes on as a null
        // pointer.
        if (p.device_id != nullptr) props_.device_id = p.device_id;
        props_.registry_name = nz(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev)));
        props_.type = p.type;
    }
    const DeviceProps& props() const override { return props_; }
    void memory(uint64_t& free, uint64_t& total) const override {
        size_t f = 0, t = 0;
        ggml_backend_dev_memory(dev_, &f, &t);
        free = f;
        total = t;
    }
    // Each call starts a new backend that the caller has to free.
    ggml_backend_t init() override { return ggml_backend_dev_init(dev_, nullptr); }

private:
    ggml_backend_dev_t dev_;
    DeviceProps props_;
};

// The gate's name for a registry: the module name it is loaded under.
std::string gate_name_of_registry(const char* reg_name) {
    std::string n = lower(nz(reg_name));
    // Without this, the registry name MTL would become "mtl", which gate_bit does not know and
    // would count as "other".
    if (n == "mtl") return "metal";
    // gate_bit knows this backend as hip, although users write rocm in the environment variable.
    if (n == "rocm") return "hip";
    return n;
}

std::vector<std::unique_ptr<taleverk_device>> wrap_devices(ggml_backend_reg_t reg) {
    std::vector<std::unique_ptr<taleverk_device>> out;
    for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i)
        out.push_back(std::make_unique<GgmlDevice>(ggml_backend_reg_dev_get(reg, i)));
    return out;
}

// OpenMP's compute threads go to sleep soon when they wait for work or at a
// barrier, instead of spinning through a busy desktop's time slices: a
// short spin (GOMP_SPINCOUNT) covers the common wait between two graph
// nodes, then the thread sleeps. The runtime reads its settings from the
// environment once, in its own initialiser, when it is loaded; ggml's CPU
// back end links it and is loaded at run time. So the engine loads the
// runtime itself when the engine is loaded (the process is still starting
// and has one thread), with an environment of its own that holds the
// policy, and keeps it loaded; the process's environment, which child
// processes get, is never changed. A program that loaded the runtime
// before the engine keeps its own choice.
enum class OpenMpStart { Engine, Host, Missing };

// The '=' test stops a longer name from matching: OMP_WAIT_POLICY=ACTIVE matches,
// OMP_WAIT_POLICY_X=1 does not. The character after the name is read only once the prefix has
// matched, so the read stays inside the string.
bool named(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

OpenMpStart start_openmp_runtime() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process. It also adds a
    // reference, which dlclose gives back.
    if (void* h = dlopen(kOpenMpRuntime, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(h);
        return OpenMpStart::Host;
    }
    // Static storage, so a pointer that the runtime got from getenv stays valid after the env
    // vector is gone.
    static char policy[] = "OMP_WAIT_POLICY=PASSIVE";
    static char spin[] = "GOMP_SPINCOUNT=10000";
    std::vector<char*> env;
    // Existing settings of the two variables are left out, because getenv would otherwise find
    // them before the ones appended below.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!named(*e, "OMP_WAIT_POLICY") && !named(*e, "GOMP_SPINCOUNT")) env.push_back(*e);
    env.push_back(policy);
    env.push_back(spin);
    env.push_back(nullptr);
    char** given = environ;
    // environ points into a local vector from here, so it has to be restored before the function
    // returns.
    environ = env.data();
    void* runtime = dlopen(kOpenMpRuntime, RTLD_NOW | RTLD_GLOBAL);  // kept for the life of the process
    environ = given;
    return runtime != nullptr ? OpenMpStart::Engine : OpenMpStart::Missing;
}

// Initialising this global runs the start function when the engine is loaded; note_openmp_runtime
// reads the result later.
const OpenMpStart g_openmp_start = start_openmp_runtime();

// Called just before a module is loaded, so a process that loads none gets no warning.
void note_openmp_runtime() {
    if (g_openmp_start != OpenMpStart::Host) return;
    static std::once_flag once;
    std::call_once(once, [] {
        log(TALEVERK_LOG_WARN, "cpu backend: the OpenMP runtime was loaded before the engine; its threads "
                               "keep the wait policy the program started it with");
    });
}

// ggml's registry keeps every module it loaded: a file is loaded once per
// process however often the engine's own state is rebuilt.
ggml_backend_reg_t load_module_once(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, ggml_backend_reg_t> loaded;
    std::error_code ec;
    // A missing file is turned away here, before ggml is asked to load it.
    if (!fs::is_regular_file(path, ec)) return nullptr;
    std::lock_guard lock(mu);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;
    note_openmp_runtime();
    ggml_backend_reg_t reg = ggml_backend_load(path.c_str());
    // Only successes are remembered, so a failed path is tried again on the next call. The key is
    // the path as spelled.
    if (reg != nullptr) loaded[path] = reg;
    return reg;
}

class GgmlHost final : public BackendHost {
public:
    // Also fills builtin_, which builtin_devices searches, so it has to run first. Each call
    // appends the registries again; ensure_registry_locked calls it once per state.
    std::vector<std::string> builtin_backends() override {
        std::vector<std::string> names;
        for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            builtin_.push_back(reg);
            names.push_back(gate_name_of_registry(ggml_backend_reg_name(reg)));
        }
        return names;
    }
    // Compares gate names, not ggml's own: the registry MTL is found under "metal".
    std::vector<std::unique_ptr<taleverk_device>> builtin_devices(const std::string& name) override {
        std::vector<std::unique_ptr<taleverk_device>> out;
        for (ggml_backend_reg_t reg : builtin_)
            if (gate_name_of_registry(ggml_backend_reg_name(reg)) == name)
                for (auto& d : wrap_devices(reg)) out.push_back(std::move(d));
        return out;
    }
    std::vector<std::unique_ptr<taleverk_device>> load_module(const std::string& path) override {
        ggml_backend_reg_t reg = load_module_once(path);
        if (reg == nullptr) return {};
        return wrap_devices(reg);
    }
    // Asks a CPU variant how well it fits this processor, through the score function it exports. 0
    // means that the file cannot be loaded, has no such function or does not suit the processor.
    // The library is opened with local symbols and closed again, so probing does not register it
    // with ggml.
    int module_score(const std::string& path) override {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return 0;
        using Score = int (*)();
        auto fn = reinterpret_cast<Score>(dlsym(h, "ggml_backend_score"));
        const int score = fn != nullptr ? fn() : 0;
        dlclose(h);
        return score;
    }
    std::string default_module_dir() override {
        Dl_info info{};
        // Looks up the address of a ggml function to learn which file contains it; that file's
        // directory is where the modules are expected. An empty result makes
        // ensure_registry_locked skip the search.
        if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return {};
        return fs::path(info.dli_fname).parent_path().string();
    }

private:
    std::vector<ggml_backend_reg_t> builtin_;
};

// The environment mask has a mutex of its own because the gate is asked while mu is held;
// std::mutex is not recursive, so sharing one would deadlock. Where both are taken, mu comes
// first.
struct BackendState {
    // The mask in the low 32 bits, and kFixedBit once a gate check has used it.
    std::atomic<uint64_t> requested{TALEVERK_ALLOW_ALL};

    std::mutex env_mu;
    bool env_done = false;
    uint32_t env_mask = TALEVERK_ALLOW_ALL;

    std::mutex mu;  // everything below
    std::unique_ptr<BackendHost> host;
    bool registry_used = false;
    // Grows but does not shrink while the state lives, and holds the devices by pointer, so the
    // raw pointers given out stay valid when the vector reallocates.
    std::vector<std::unique_ptr<taleverk_device>> devices;
    // Directories already searched, by canonical path, so a repeated call does not register their
    // devices twice.
    std::set<std::string> scanned;
    // Filled by init_contained and cleared by safe_backend_free; the device pointers are borrowed
    // from devices.
    std::map<ggml_backend_t, taleverk_device*> backend_device;
};

std::unique_ptr<BackendState> g_state = std::make_unique<BackendState>();

BackendState& S() { return *g_state; }

// Splits the variable at commas, spaces and tabs and joins the bits of the known words, ignoring
// case. "CUDA, foo" gives 0x8 and an error saying that "cpu, cuda" is allowed. Unset or empty
// allows everything, while a value with only unknown words gives 0, which leaves just the CPU.
uint32_t parse_env_mask() {
    const char* v = getenv_nonempty("TALEVERK_BACKENDS");
    if (v == nullptr) return TALEVERK_ALLOW_ALL;
    static const std::pair<const char*, uint32_t> kWords[] = {
        {"cpu", 0x1},   {"metal", 0x2},        {"vulkan", 0x4},     {"cuda", 0x8},
        {"rocm", 0x10}, {"other", 0x80000000}, {"all", 0xFFFFFFFF},
    };
    uint32_t mask = 0;
    bool unknown = false;
    std::string all = v;
    size_t i = 0;
    while (i < all.size()) {
        size_t j = all.find_first_of(", \t", i);
        if (j == std::string::npos) j = all.size();
        std::string piece = lower(all.substr(i, j - i));
        i = j + 1;
        // Two separators in a row, as in "cpu, cuda", produce an empty piece that is not an
        // unknown name.
        if (piece.empty()) continue;
        bool found = false;
        for (auto [word, bit] : kWords)
            if (piece == word) {
                mask |= bit;
                found = true;
            }
        unknown = unknown || !found;
    }
    if (unknown) {
        char allows[64];
        // Only the word "all" can set every bit; the other words together reach 0x8000001F and are
        // listed by name.
        if ((mask | 1u) == 0xFFFFFFFFu) {
            std::snprintf(allows, sizeof allows, "all");
        } else {
            std::string s = "cpu";
            const std::pair<uint32_t, const char*> names[] = {
                {0x2, "metal"}, {0x4, "vulkan"}, {0x8, "cuda"}, {0x10, "rocm"}, {0x80000000, "other"}};
            for (auto [bit, name] : names)
                if (mask & bit) s += std::string(", ") + name;
            std::snprintf(allows, sizeof allows, "%s", s.c_str());
        }
        log(TALEVERK_LOG_ERROR,
            "TALEVERK_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, vulkan, "
            "cuda, rocm, other, all)",
            v, allows);
    }
    return mask;
}

// Parsed once per state: later changes of the variable have no effect, and a complaint about
// unknown names is logged once.
uint32_t env_mask() {
    BackendState& s = S();
    std::lock_guard lock(s.env_mu);
    if (!s.env_done) {
        s.env_mask = parse_env_mask();
        s.env_done = true;
    }
    return s.env_mask;
}

// blas and zendnn count as CPU, so they too are always allowed. Names without a bit of their own,
// such as sycl or external, share the top bit, "other".
uint32_t gate_bit(const char* name) {
    const std::string n = lower(nz(name));
    if (n == "cpu" || n == "blas" || n == "zendnn") return 0x1;
    if (n == "metal") return 0x2;
    if (n == "vulkan") return 0x4;
    if (n == "cuda") return 0x8;
    if (n == "hip") return 0x10;
    return 0x80000000;
}

// The caller holds s.mu. A host supplied for testing is already in place and is kept.
BackendHost& host_locked(BackendState& s) {
    if (!s.host) s.host = make_ggml_backend_host();
    return *s.host;
}

std::string module_path(BackendHost& host, const std::string& dir, const std::string& name);

// First use of the registry: the compiled-in backends pass the gate.
void ensure_registry_locked(BackendState& s) {
    if (s.registry_used) return;
    // Set before the work, so the compiled-in backends are registered at most once per state.
    s.registry_used = true;
    BackendHost& host = host_locked(s);
    // Asking the gate for a name also freezes the mask, so even a plain device listing can end the
    // time in which it may be changed.
    for (const std::string& name : host.builtin_backends())
        if (backend_allowed(name.c_str()))
            for (auto& d : host.builtin_devices(name)) s.devices.push_back(std::move(d));
    // ggml built with its CPU back end as modules: the best variant beside ggml.
    const bool have_cpu = std::any_of(s.devices.begin(), s.devices.end(), [](const auto& d) {
        return d->props().type == GGML_BACKEND_DEVICE_TYPE_CPU;
    });
    // With a CPU device already registered the directory stays empty and no module is looked for.
    const std::string dir = have_cpu ? std::string() : host.default_module_dir();
    if (!dir.empty() && backend_allowed("cpu")) {
        if (const std::string file = module_path(host, dir, "cpu"); !file.empty())
            for (auto& d : host.load_module(file)) s.devices.push_back(std::move(d));
    }
}

// Falls back from the device name to the name in its properties and then to the name of its kind.
std::string display_name(const taleverk_device& d) {
    const DeviceProps& p = d.props();
    if (!p.name.empty()) return p.name;
    if (!p.props_name.empty()) return p.props_name;
    return backend_kind_name(device_kind(d));
}

// The pointer refers to the device's own string and lives as long as the device does.
const char* name_or_q(const taleverk_device& d) {
    return d.props().name.empty() ? "?" : d.props().name.c_str();
}

// The module file for a backend name in dir: libggml-<name>.so, else the
// libggml-<name>-*.so variant that fits this processor best (the first by
// name when none can tell).
std::string module_path(BackendHost& host, const std::string& dir, const std::string& name) {
    const std::string exact = "libggml-" + name + ".so";
    std::error_code ec;
    if (fs::exists(fs::path(dir) / exact, ec)) return (fs::path(dir) / exact).string();
    std::vector<std::string> variants;
    const std::string prefix = "libggml-" + name + "-";
    // An unreadable directory sets ec and yields no entries, which ends in an empty result, not an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string f = e.path().filename().string();
        if (f.starts_with(prefix) && f.ends_with(".so")) variants.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting makes the fallback and the winner of a tie the same
    // on each run.
    std::sort(variants.begin(), variants.end());
    std::string best = variants.empty() ? std::string() : variants.front();
    int best_score = 0;
    for (const std::string& v : variants)
        if (const int score = host.module_score(v); score > best_score) {
            best_score = score;
            best = v;
        }
    return best;
}

bool simdgroup_ok(const taleverk_device& d, ggml_backend_t b) {
    // Test switch: "*" or a part of the device name makes a device count as lacking the feature.
    if (const char* v = getenv_nonempty("TALEVERK_TEST_METAL_NO_SIMDGROUP_MM")) {
        if (std::strcmp(v, "*") == 0 || d.props().name.find(v) != std::string::npos) return false;
    }
    return d.has_simdgroup_mm(b);
}

// Takes mu itself, so backends must not be started by a caller that holds it.
void remember_backend(ggml_backend_t b, taleverk_device* d) {
    BackendState& s = S();
    std::lock_guard lock(s.mu);
    s.backend_device[b] = d;
}

ggml_backend_t init_contained(taleverk_device& dev, const char* label, bool inject_faults);

// The CPU backend (without the device fault injection, which models GPUs).
ggml_backend_t init_cpu_backend(const char* label) {
    // Tries the CPU devices in registration order until one starts; null means that none did.
    for (taleverk_device* d : registered_devices())
        if (d->props().type == GGML_BACKEND_DEVICE_TYPE_CPU)
            if (ggml_backend_t b = init_contained(*d, label, false)) return b;
    return nullptr;
}

// Both CPU requests name the same kind of device and differ only in whether accelerators join. The
// automatic request has no kind of its own and gives kKindUnknown.
int32_t request_kind(int32_t request) {
    switch (request) {
        case TALEVERK_BACKEND_CPU:
        case TALEVERK_BACKEND_CPU_ACCEL: return kKindCpu;
        case TALEVERK_BACKEND_METAL: return kKindMetal;
        case TALEVERK_BACKEND_VULKAN: return kKindVulkan;
        case TALEVERK_BACKEND_CUDA: return kKindCuda;
        case TALEVERK_BACKEND_ROCM: return kKindRocm;
        default: return kKindUnknown;
    }
}

bool request_in_range(int32_t r) { return r >= 0 && r <= 6; }

// Step 4 of the selection: accelerators, then the CPU backend last.
taleverk_status finish_with_cpu(const char* label, BackendSelection& out) {
    // ggml's scheduler prefers earlier backends and expects the CPU at the end, so accelerators go
    // in before it. On failure the backends already in out stay there for select_model_device to
    // free.
    add_accel_backends(label, out.backends);
    ggml_backend_t cpu = init_cpu_backend(label);
    if (cpu == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: failed to initialize CPU backend", label);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    out.backends.push_back(cpu);
    // Still null when the automatic choice found no GPU; the CPU then becomes the primary.
    if (out.primary == nullptr) {
        out.primary = cpu;
        out.primary_kind = kKindCpu;
    }
    return TALEVERK_STATUS_OK;
}

// Starts the CPU before anything else, so a failure leaves out without backends. Accelerators
// still end up ahead of it in the list, though the CPU is the primary.
taleverk_status cpu_only(const char* label, bool with_accel, BackendSelection& out) {
    ggml_backend_t cpu = init_cpu_backend(label);
    if (cpu == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: failed to initialize CPU backend", label);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    log(TALEVERK_LOG_INFO, "%s: using cpu backend (%s)", label, with_accel ? "with accel" : "strict");
    out.primary = cpu;
    out.primary_kind = kKindCpu;
    if (with_accel) add_accel_backends(label, out.backends);
    out.backends.push_back(cpu);
    return TALEVERK_STATUS_OK;
}

taleverk_status select_with_device(int32_t request, const taleverk_device* cdev, const char* label,
                                   BackendSelection& out) {
    if (!request_in_range(request)) {
        log(TALEVERK_LOG_ERROR, "%s: invalid taleverk_backend_request value %d", label, request);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // Checked before the handle is used: the test only compares addresses, so a stale or foreign
    // pointer is refused without being read.
    if (!is_registered_device(cdev)) {
        log(TALEVERK_LOG_ERROR, "%s: device handle is not registered with this runtime", label);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    auto& dev = const_cast<taleverk_device&>(*cdev);  // registered devices are the engine's own
    const int32_t kind = device_kind(dev);
    if (dev.props().type == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log(TALEVERK_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", label, display_name(dev).c_str());
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // The automatic request accepts whatever kind the device has. A SYCL device, for example, can
    // be chosen only that way, since request_kind has no value for it.
    if (request != TALEVERK_BACKEND_AUTO && kind != request_kind(request)) {
        log(TALEVERK_LOG_ERROR, "%s: selected %s device does not match requested %s backend", label,
            backend_kind_name(kind), backend_kind_name(request_kind(request)));
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t b = init_device_contained(dev, label);
    if (b == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: failed to initialize selected device %s", label, display_name(dev).c_str());
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    log(TALEVERK_LOG_INFO, "%s: using selected %s device: %s", label, backend_kind_name(kind), name_or_q(dev));
    // The caller named this device, so it is used with a warning; the automatic search skips such
    // a device.
    if (kind == kKindMetal && !simdgroup_ok(dev, b))
        log(TALEVERK_LOG_WARN,
            "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
            "incorrect and very slow",
            label, name_or_q(dev));
    out.primary = b;
    out.primary_kind = kind;
    // The chosen device is itself the CPU backend. Going through finish_with_cpu would start a
    // second one, so the list is completed here.
    if (kind == kKindCpu) {
        if (request == TALEVERK_BACKEND_CPU_ACCEL) add_accel_backends(label, out.backends);
        out.backends.push_back(b);
        return TALEVERK_STATUS_OK;
    }
    out.backends.push_back(b);
    return finish_with_cpu(label, out);
}

taleverk_status select_by_request(int32_t request, const char* label, BackendSelection& out) {
    switch (request) {
        case TALEVERK_BACKEND_AUTO: {
            int32_t kind = kKindUnknown;
            // No GPU is not an error here: primary stays null and finish_with_cpu puts the CPU in
            // its place.
            if (ggml_backend_t gpu = find_gpu_device(kKindGpu, label, kind)) {
                out.primary = gpu;
                out.primary_kind = kind;
                out.backends.push_back(gpu);
            }
            return finish_with_cpu(label, out);
        }
        case TALEVERK_BACKEND_CPU: return cpu_only(label, false, out);
        case TALEVERK_BACKEND_CPU_ACCEL: return cpu_only(label, true, out);
        case TALEVERK_BACKEND_METAL:
        case TALEVERK_BACKEND_VULKAN:
        case TALEVERK_BACKEND_CUDA:
        case TALEVERK_BACKEND_ROCM: {
            const int32_t want = request_kind(request);
            int32_t kind = kKindUnknown;
            ggml_backend_t gpu = find_gpu_device(want, label, kind);
            // A backend asked for by name does not fall back to the CPU; the caller gets an error.
            if (gpu == nullptr) {
                log(TALEVERK_LOG_ERROR, "%s: %s backend requested but not available", label, backend_kind_name(want));
                return TALEVERK_STATUS_BACKEND_ERROR;
            }
            out.primary = gpu;
            out.primary_kind = kind;
            out.backends.push_back(gpu);
            return finish_with_cpu(label, out);
        }
        default:
            log(TALEVERK_LOG_ERROR, "%s: invalid taleverk_backend_request value %d", label, request);
            return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
}

// Runs a ggml free function and turns an exception into a warning, so that cleanup can go on with
// the next handle. A null handle is ignored.
template <class H, class F>
void contained_free(const char* what, H handle, F&& free_fn) {
    if (handle == nullptr) return;
    try {
        free_fn(handle);
        // The test exception comes after the real free, so trying this path does not itself leak
        // the handle.
        if (getenv_nonempty("TALEVERK_TEST_TEARDOWN_THROW") != nullptr)
            throw std::runtime_error("TALEVERK_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception& e) {
        log(TALEVERK_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
    } catch (...) {
        log(TALEVERK_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", what);
    }
}

}  // namespace

std::unique_ptr<BackendHost> make_ggml_backend_host() { return std::make_unique<GgmlHost>(); }

// A host that cannot judge variants scores them all 0, and module_path then takes the first by
// name.
int BackendHost::module_score(const std::string&) { return 0; }

// Replaces the whole state: the mask is open again, the environment is read anew and the old
// devices are destroyed. Device pointers obtained earlier dangle afterwards, and no other thread
// may be using the state meanwhile.
void reset_backends_for_testing(std::unique_ptr<BackendHost> host) {
    // Backends made on the old devices must be freed before this.
    auto fresh = std::make_unique<BackendState>();
    fresh->host = std::move(host);
    g_state = std::move(fresh);
}

void ensure_engine_init() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

bool backend_allowed(const char* name) {
    BackendState& s = S();
    // Reads the mask and freezes it in one atomic step, so taleverk_init_backends_ex cannot slip
    // in a different mask after a backend has been judged by this one.
    const uint64_t before = s.requested.fetch_or(kFixedBit);
    const uint32_t requested = static_cast<uint32_t>(before);
    const uint32_t bit = gate_bit(name);
    // With 0x8 requested and no limit from the environment the allowed bits are 0x9: cuda (0x8)
    // passes and vulkan (0x4) is refused.
    if (bit & ((requested & env_mask()) | kCpuBit)) return true;
    log_to_callback_only(TALEVERK_LOG_DEBUG, "backend '%s' not registered: excluded by allowed-backend mask",
                         name != nullptr ? name : "(null)");
    return false;
}

// Only reads the mask, so asking for it does not freeze it.
uint32_t effective_allowed_mask() {
    return (static_cast<uint32_t>(S().requested.load()) & env_mask()) | kCpuBit;
}

// Returns a copy of the list made under the lock, so callers can start devices without holding mu.
// The first call also registers the compiled-in backends.
std::vector<taleverk_device*> registered_devices() {
    BackendState& s = S();
    std::lock_guard lock(s.mu);
    ensure_registry_locked(s);
    std::vector<taleverk_device*> out;
    for (auto& d : s.devices) out.push_back(d.get());
    return out;
}

bool is_registered_device(const taleverk_device* dev) {
    if (dev == nullptr) return false;
    for (taleverk_device* d : registered_devices())
        if (d == dev) return true;
    return false;
}

// Null for a backend that was not started through init_contained, such as one from
// cpu_backend_new.
taleverk_device* device_of_backend(ggml_backend_t backend) {
    BackendState& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.backend_device.find(backend);
    return it == s.backend_device.end() ? nullptr : it->second;
}

taleverk_status init_backends_from_dir(const char* path) {
    ensure_engine_init();
    if (path == nullptr || path[0] == '\0') return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        log(TALEVERK_LOG_ERROR, "taleverk_init_backends: %s is not an existing directory", path);
        return TALEVERK_STATUS_FILE_NOT_FOUND;
    }
    BackendState& s = S();
    std::lock_guard lock(s.mu);
    // Compiled-in backends are registered first, so they come before modules in the list that
    // selection walks.
    ensure_registry_locked(s);
    // Different spellings of one directory give the same key. If it cannot be resolved, the path
    // is used as given.
    fs::path canon = fs::weakly_canonical(path, ec);
    const std::string key = ec ? std::string(path) : canon.string();
    if (!s.scanned.contains(key)) {
        static const char* const kModules[] = {"blas",  "zendnn",  "cann",   "cuda",    "hip",
                                               "metal", "rpc",     "sycl",   "vulkan",  "virtgpu",
                                               "opencl", "hexagon", "musa",  "openvino", "cpu"};
        BackendHost& host = host_locked(s);
        for (const char* name : kModules) {
            if (!backend_allowed(name)) continue;
            const std::string file = module_path(host, key, name);
            if (file.empty()) continue;
            for (auto& d : host.load_module(file)) s.devices.push_back(std::move(d));
        }
        // The name "external" has no bit of its own, so this module needs "other" to be allowed.
        if (const char* external = getenv_nonempty("GGML_BACKEND_PATH"); external && backend_allowed("external"))
            for (auto& d : host.load_module(external)) s.devices.push_back(std::move(d));
        // Recorded even when nothing was found, so files added to the directory later are not
        // picked up by another call.
        s.scanned.insert(key);
        if (caller_log_callback_installed()) {
            std::string names;
            for (auto& d : s.devices) {
                std::string piece = (names.empty() ? "" : ", ") + display_name(*d);
                // Stops at the first name that would bring the list to 256 characters, so no name
                // is cut in half.
                if (names.size() + piece.size() >= 256) break;
                names += piece;
            }
            if (s.devices.empty()) names = "(none)";
            log_to_callback_only(TALEVERK_LOG_INFO,
                                 "taleverk_init_backends: %zu compute device(s) registered after scanning %s: %s",
                                 s.devices.size(), key.c_str(), names.c_str());
        }
    }
    // Counts all devices, not just those from this directory: an empty directory succeeds when
    // compiled-in backends exist.
    if (s.devices.empty()) {
        log(TALEVERK_LOG_ERROR,
            "taleverk_init_backends: no compute devices registered after loading %s (no usable ggml backend modules "
            "found there, and no backends are compiled in)",
            path);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    return TALEVERK_STATUS_OK;
}

int32_t device_kind(const taleverk_device& dev) {
    const DeviceProps& p = dev.props();
    switch (p.type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return kKindCpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kKindAccel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU: {
            // GPU kinds are told apart by the start of ggml's registry name, with case mattering.
            // A GPU from another registry is reported as the general kKindGpu.
            const std::string& r = p.registry_name;
            if (r.starts_with("MTL") || r.starts_with("Metal")) return kKindMetal;
            if (r.starts_with("Vulkan")) return kKindVulkan;
            if (r.starts_with("CUDA")) return kKindCuda;
            if (r.starts_with("ROCm")) return kKindRocm;
            if (r.starts_with("SYCL")) return kKindSycl;
            return kKindGpu;
        }
        default: return kKindUnknown;
    }
}

// The primary is normally in the list too, so the set of handles seen keeps it from being freed
// twice. The selection ends up empty, which makes a second call harmless; request is left as it
// was.
void BackendSelection::free_all() {
    std::set<ggml_backend_t> seen;
    for (ggml_backend_t b : backends)
        if (seen.insert(b).second) safe_backend_free(b);
    if (primary != nullptr && !seen.contains(primary)) safe_backend_free(primary);
    backends.clear();
    primary = nullptr;
    primary_kind = kKindUnknown;
}

taleverk_status select_model_device(int32_t request, const taleverk_device* device, const char* label,
                                    BackendSelection& out) {
    // Backends from an earlier selection are freed first; overwriting the record alone would lose
    // their handles.
    out.free_all();
    out = BackendSelection{};
    out.request = request_in_range(request) ? request : 0;
    const taleverk_status st =
        device != nullptr ? select_with_device(request, device, label, out) : select_by_request(request, label, out);
    if (st != TALEVERK_STATUS_OK) {
        // A failed selection may already hold started backends. They are freed, and only the
        // request survives in out.
        const int32_t kept = out.request;
        out.free_all();
        out.request = kept;
    }
    return st;
}

ggml_backend_t init_device_contained(taleverk_device& dev, const char* label) { return init_contained(dev, label, true); }

namespace {

// Starts a device without letting an exception escape: a throw is logged and gives null, which
// searches treat as a reason to try the next device. Must run without mu held, because
// remember_backend locks it.
ggml_backend_t init_contained(taleverk_device& dev, const char* label, bool inject_faults) {
    const char* name = name_or_q(dev);
    ggml_backend_t b = nullptr;
    try {
        if (const char* v = inject_faults ? getenv_nonempty("TALEVERK_TEST_DEV_INIT_THROW") : nullptr) {
            if (std::strcmp(v, "*") == 0 || dev.props().name.find(v) != std::string::npos)
                throw std::runtime_error("TALEVERK_TEST_DEV_INIT_THROW fault injection");
        }
        b = dev.init();
    } catch (const std::exception& e) {
        log(TALEVERK_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", label, name, e.what());
        return nullptr;
    } catch (...) {
        log(TALEVERK_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", label, name);
        return nullptr;
    }
    // Recorded so that device_of_backend can find the device again.
    if (b != nullptr) remember_backend(b, &dev);
    return b;
}

}  // namespace

ggml_backend_t find_gpu_device(int32_t kind, const char* label, int32_t& found_kind) {
    std::vector<taleverk_device*> candidates;
    const auto devices = registered_devices();
    // Puts discrete GPUs before integrated ones, keeping registration order within each group.
    for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
        for (taleverk_device* d : devices)
            if (d->props().type == type) candidates.push_back(d);
    for (taleverk_device* d : candidates) {
        const int32_t k = device_kind(*d);
        // kKindGpu stands for any GPU here; another value has to match exactly.
        if (kind != kKindGpu && k != kind) continue;
        ggml_backend_t b = init_device_contained(*d, label);
        if (b == nullptr) continue;
        if (k == kKindMetal && !simdgroup_ok(*d, b)) {
            // In the open search a slow Metal device is given up and the next candidate is tried.
            // When Metal was asked for, it is used with a warning.
            if (kind == kKindGpu) {
                log(TALEVERK_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                    label, name_or_q(*d));
                safe_backend_free(b);
                continue;
            }
            log(TALEVERK_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                label, name_or_q(*d));
        }
        log(TALEVERK_LOG_INFO, "%s: using %s backend: %s", label, backend_kind_name(k), name_or_q(*d));
        // Written only on success, so the caller's initial value survives when nothing is found.
        found_kind = k;
        return b;
    }
    return nullptr;
}

void add_accel_backends(const char* label, std::vector<ggml_backend_t>& backends) {
    for (taleverk_device* d : registered_devices()) {
        if (d->props().type != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        // An accelerator that does not start is left out without failing the selection.
        if (ggml_backend_t b = init_device_contained(*d, label)) {
            log(TALEVERK_LOG_INFO, "%s: using accel backend: %s", label, name_or_q(*d));
            backends.push_back(b);
        }
    }
}

int32_t hardware_threads() { return compute_budget_size(); }

// With 8 hardware threads a request for 4 keeps 4, while 0 or 12 becomes 8; compute_threads then
// has the last word on the number.
int32_t resolve_n_threads(int32_t requested) {
    const int32_t h = hardware_threads();
    return compute_threads((requested >= 1 && requested < h) ? requested : h);
}

int32_t default_threads() { return resolve_n_threads(platform::system::kDefaultComputeThreadsMost); }

// Null when there is no device or registry or the backend lacks the function, so callers must test
// the result.
void* registry_proc(ggml_backend_dev_t dev, const char* name) {
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

void set_threads_of(ggml_backend_t backend, int n) {
    using SetThreads = void (*)(ggml_backend_t, int);
    // The function is optional and looked up by name; a backend without it is left unchanged.
    if (auto fn = backend_proc<SetThreads>(backend, "ggml_backend_set_n_threads")) fn(backend, n);
}

void set_node_call_of(ggml_backend_t backend, ggml_abort_callback call, void* data) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    // Skips backends of other kinds, so the callback reaches the CPU backend alone.
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return;
    using SetCall = void (*)(ggml_backend_t, ggml_abort_callback, void*);
    if (auto fn = reinterpret_cast<SetCall>(registry_proc(dev, "ggml_backend_set_abort_callback"))) fn(backend, call, data);
}

int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested) {
    // A request below 1 means the default. The number is worked out even without a scheduler, so a
    // caller can pass null just to learn it.
    const int32_t n = threads_with_room(requested >= 1 ? compute_threads(requested) : default_threads());
    if (sched == nullptr) return n;
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i)
        set_threads_of(ggml_backend_sched_get_backend(sched, i), n);
    return n;
}

namespace {
// Goes straight to ggml's registry, past the gate and BackendState, so the helpers below work
// without taking the state's lock or freezing the mask. The module search runs once; if it finds
// nothing, later calls only look in the registry again.
ggml_backend_dev_t ggml_cpu_device() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) return;
        GgmlHost host;
        if (const std::string dir = host.default_module_dir(); !dir.empty())
            if (const std::string file = module_path(host, dir, "cpu"); !file.empty()) load_module_once(file);
    });
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}
}  // namespace

// The caller owns the result. Null means that no CPU device could be found or started.
ggml_backend_t cpu_backend_new() {
    ggml_backend_dev_t dev = ggml_cpu_device();
    return dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

ggml_backend_buffer_type_t cpu_buffer_type() {
    ggml_backend_dev_t dev = ggml_cpu_device();
    return dev != nullptr ? ggml_backend_dev_buffer_type(dev) : nullptr;
}

void safe_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    {
        // The entry goes before the backend is freed, because a new backend could get the same
        // address and would then be taken for the old one. The lock is released before the free
        // itself.
        BackendState& s = S();
        std::lock_guard lock(s.mu);
        s.backend_device.erase(backend);
    }
    contained_free("ggml_backend_free", backend, ggml_backend_free);
}

void safe_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer != nullptr) quiesce_product_helpers();  // a helper may still read a weight in it
    contained_free("ggml_backend_buffer_free", buffer, ggml_backend_buffer_free);
}

void safe_backend_sched_free(ggml_backend_sched_t sched) {
    // Dropped while the handle is still valid, so that no plan stays filed under a scheduler that
    // is gone.
    if (sched != nullptr) forget_scheduler_plan(sched);
    contained_free("ggml_backend_sched_free", sched, ggml_backend_sched_free);
}

}  // namespace tvk

using namespace tvk;

extern "C" {

taleverk_status taleverk_init_backends_default(void) {
    return guarded("taleverk_init_backends_default", [] {
        ensure_engine_init();
        return TALEVERK_STATUS_OK;
    });
}

taleverk_status taleverk_init_backends_ex(const taleverk_backend_init_params* params) {
    return guarded("taleverk_init_backends_ex", [&]() -> taleverk_status {
        ensure_engine_init();
        taleverk_backend_init_params p;
        // Defaults first, then the caller's record on top.
        taleverk_backend_init_params_init(&p);
        if (taleverk_status st = read_record(params, TALEVERK_BACKEND_INIT_PARAMS_MIN_SIZE, p)) return st;
        BackendState& s = S();
        const uint32_t env = env_mask();
        uint64_t cur = s.requested.load();
        for (;;) {
            if (cur & kFixedBit) {
                // Effective masks are compared, not raw ones, so a request that changes nothing
                // passes. If the environment allows only 0x8, a fixed mask of all and a new one of
                // 0xC both come to 0x9.
                const uint32_t old_eff = (static_cast<uint32_t>(cur) & env) | kCpuBit;
                const uint32_t new_eff = (p.allowed_backends & env) | kCpuBit;
                if (old_eff != new_eff) {
                    log(TALEVERK_LOG_ERROR,
                        "taleverk_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were "
                        "registered earlier in this process); cannot change it to 0x%08x",
                        old_eff, new_eff);
                    return TALEVERK_STATUS_BACKEND_ERROR;
                }
                break;
            }
            // The stored value has no fixed bit, so a later call may still change the mask until a
            // gate check. If another thread changed it first, cur is reloaded and the loop judges
            // the new value.
            if (s.requested.compare_exchange_weak(cur, p.allowed_backends)) break;
        }
        // Scanned only after the mask is settled, since the gate is asked for each module.
        if (p.backend_dir != nullptr) {
            if (taleverk_status st = init_backends_from_dir(p.backend_dir)) return st;
        }
        if (registered_devices().empty()) {
            log(TALEVERK_LOG_ERROR, "taleverk_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                effective_allowed_mask());
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        return TALEVERK_STATUS_OK;
    });
}

uint32_t taleverk_allowed_backends(void) {
    // If the call fails with an exception, the CPU bit is reported, the one that is always
    // allowed.
    return guarded_value("taleverk_allowed_backends", kCpuBit, [] { return effective_allowed_mask(); });
}

int32_t taleverk_device_count(void) {
    return guarded_value("taleverk_device_count", int32_t{0},
                         [] { return static_cast<int32_t>(registered_devices().size()); });
}

// Indexes follow registration order. Scanning another directory only appends, so an index and its
// pointer keep their meaning.
taleverk_device* taleverk_device_get(int32_t index) {
    return guarded_value("taleverk_device_get", static_cast<taleverk_device*>(nullptr), [&]() -> taleverk_device* {
        const auto devices = registered_devices();
        if (index < 0 || static_cast<size_t>(index) >= devices.size()) return nullptr;
        return devices[index];
    });
}

taleverk_status taleverk_device_get_info(const taleverk_device* device, taleverk_device_info* info) {
    return guarded("taleverk_device_get_info", [&]() -> taleverk_status {
        if (info == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
        // The size is checked before anything is written, because it tells how much of the record
        // the caller owns.
        if (info->struct_size < TALEVERK_DEVICE_INFO_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
        if (!is_registered_device(device)) return TALEVERK_STATUS_INVALID_ARGUMENT;
        const DeviceProps& p = device->props();
        taleverk_device_info full;
        taleverk_device_info_init(&full);
        // The strings are borrowed from the device or are fixed names, so the caller must not free
        // them.
        full.name = !p.name.empty() ? p.name.c_str()
                    : !p.props_name.empty() ? p.props_name.c_str()
                                            : backend_kind_name(device_kind(*device));
        full.description = !p.description.empty() ? p.description.c_str() : p.props_description.c_str();
        full.kind = backend_kind_name(device_kind(*device));
        full.device_id = p.device_id ? p.device_id->c_str() : nullptr;
        // Memory is queried only when the caller's record has room for both 8-byte fields, which
        // spares older callers a device query.
        if (covers(info->struct_size, offsetof(taleverk_device_info, memory_total), 16))
            device->memory(full.memory_free, full.memory_total);
        switch (p.type) {
            case GGML_BACKEND_DEVICE_TYPE_CPU: full.device_type = 0; break;
            case GGML_BACKEND_DEVICE_TYPE_IGPU: full.device_type = 2; break;
            case GGML_BACKEND_DEVICE_TYPE_ACCEL: full.device_type = 3; break;
            // Covers discrete GPUs and any type without a case of its own.
            default: full.device_type = 1; break;
        }
        write_record(full, info);
        return TALEVERK_STATUS_OK;
    });
}

}  // extern "C"
