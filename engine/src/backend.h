#pragma once
// Compute backends and devices: the allowed-backend gate in front of every
// backend registration, the device list, and a model's device choice.
#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handles.h"
#include "taleverk.h"

namespace tvk {

enum BackendKind : int32_t {
    kKindUnknown = 0,
    kKindCpu = 1,
    kKindMetal = 2,
    kKindVulkan = 3,
    kKindCuda = 4,
    kKindRocm = 5,
    kKindSycl = 6,
    kKindAccel = 7,
    kKindGpu = 8,
};

struct DeviceProps {
    std::string name;              // the device's own name, may be empty
    std::string description;       // may be empty
    std::string props_name;        // name from its property record
    std::string props_description; // description from its property record
    std::optional<std::string> device_id;
    std::string registry_name;     // its backend registry's name ("CPU", "MTL", "Vulkan"...)
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
};

}  // namespace tvk

// One registered compute device. The engine owns every device; handles
// stay valid for the process.
struct taleverk_device {
    virtual ~taleverk_device() = default;
    virtual const tvk::DeviceProps& props() const = 0;
    virtual void memory(uint64_t& free, uint64_t& total) const = 0;
    // A new backend on the device, or null. May throw.
    virtual ggml_backend_t init() = 0;
    // Metal devices: whether the GPU has simdgroup matrix multiplication.
    virtual bool has_simdgroup_mm(ggml_backend_t) const { return true; }
};

namespace tvk {

// The tensor library's backend registry as the engine uses it; tests script
// their own devices behind it.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    // Lower-case names of the compiled-in backends, in registry order.
    virtual std::vector<std::string> builtin_backends() = 0;
    // The devices of a compiled-in backend the gate let through.
    virtual std::vector<std::unique_ptr<taleverk_device>> builtin_devices(const std::string& name) = 0;
    // Loads the backend module file at path and returns its devices; empty
    // when the file is missing or does not load.
    virtual std::vector<std::unique_ptr<taleverk_device>> load_module(const std::string& path) = 0;
    // How well a variant module fits this processor (0: it does not run
    // here, or it cannot tell).
    virtual int module_score(const std::string& path);
    // Where the CPU back end's modules are when none is compiled in (the
    // folder of ggml's own libraries); empty for none.
    virtual std::string default_module_dir() { return {}; }
};

// The backend registry of the linked ggml.
std::unique_ptr<BackendHost> make_ggml_backend_host();

// Replaces the process-wide backend state with a fresh one on host (tests);
// backends made on the old devices must already be freed.
void reset_backends_for_testing(std::unique_ptr<BackendHost> host);

// One-time engine initialisation (ggml's timer).
void ensure_engine_init();

// The OpenMP runtime the CPU back end's teams run on, which the engine
// loads as it is loaded (with its wait policy).
inline constexpr const char* kOpenMpRuntime = "libgomp.so.1";

// The gate: asked with a backend's lower-case name before it registers.
bool backend_allowed(const char* name);
uint32_t effective_allowed_mask();

// Registered devices (registering the compiled-in backends on first use).
std::vector<taleverk_device*> registered_devices();
bool is_registered_device(const taleverk_device* dev);
taleverk_device* device_of_backend(ggml_backend_t backend);

taleverk_status init_backends_from_dir(const char* path);

int32_t device_kind(const taleverk_device& dev);

// A model's primary backend and the backend list for its scheduler.
struct BackendSelection {
    int32_t request = 0;
    ggml_backend_t primary = nullptr;
    int32_t primary_kind = kKindUnknown;
    std::vector<ggml_backend_t> backends;

    // Frees every backend (contained) and empties the selection.
    void free_all();
};

taleverk_status select_model_device(int32_t request, const taleverk_device* device, const char* label,
                                    BackendSelection& out);

ggml_backend_t init_device_contained(taleverk_device& dev, const char* label);
// kind 2 to 5, or kKindGpu for any GPU.
ggml_backend_t find_gpu_device(int32_t kind, const char* label, int32_t& found_kind);
void add_accel_backends(const char* label, std::vector<ggml_backend_t>& backends);

// The CPU back end straight from ggml's registry, loading its best module
// once when ggml has none compiled in: for code that needs a CPU backend of
// its own outside a model's selection (decoders, tests, benchmarks).
ggml_backend_t cpu_backend_new();
ggml_backend_buffer_type_t cpu_buffer_type();
// A procedure the registry of a device offers by name (null where the device,
// its registry or the procedure is missing), and the same for a backend's
// device, as the caller's function type.
void* registry_proc(ggml_backend_dev_t dev, const char* name);
template <class Fn>
Fn backend_proc(ggml_backend_t backend, const char* name) {
    return reinterpret_cast<Fn>(registry_proc(backend != nullptr ? ggml_backend_get_device(backend) : nullptr, name));
}
// Sets a backend's thread count where its registry offers one.
void set_threads_of(ggml_backend_t backend, int n);
// Sets the call the CPU back end makes on its computing thread after each
// node of a graph (a true answer stops the graph); nothing for a backend of
// another device.
void set_node_call_of(ggml_backend_t backend, ggml_abort_callback call, void* data);

// The threads the process may use (the compute budget's size).
int32_t hardware_threads();
int32_t resolve_n_threads(int32_t requested);
// Where a session asks for no count: the process's threads, at most a
// default session's (platform::system::kDefaultComputeThreadsMost), within
// the compute budget.
int32_t default_threads();
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

// The contained frees (safe_backend_free and the others) are in handles.h.

}  // namespace tvk
