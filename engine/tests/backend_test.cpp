// The allowed-backend gate, device listing and a model's device choice,
// over scripted devices (only the CPU exists on this machine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend.h"
#include "fake_backends.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using tvk::fixtures::FakeBackends;
using tvk::fixtures::FakeDeviceDesc;
using tvk::fixtures::LogCapture;

namespace {

// The enum keyword in the parameter is needed: ggml also declares a function named
// ggml_backend_dev_type, which hides the type's plain name in C++.
FakeDeviceDesc gpu(std::string name, std::string registry,
                   enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    FakeDeviceDesc s;
    s.name = std::move(name);
    s.registry = std::move(registry);
    s.type = type;
    return s;
}

FakeDeviceDesc accel() { return gpu("BLAS", "BLAS", GGML_BACKEND_DEVICE_TYPE_ACCEL); }

// Built-ins: Metal (integrated), Vulkan (discrete), BLAS and the CPU.
FakeBackends machine() {
    FakeBackends f;
    // The integrated GPU is listed before the discrete one on purpose: when AUTO still picks
    // Radeon, the device type and not the registration order has decided.
    f.builtin = {{"metal", {gpu("Apple M1", "MTL", GGML_BACKEND_DEVICE_TYPE_IGPU)}},
                 {"vulkan", {gpu("Radeon", "Vulkan")}},
                 {"blas", {accel()}},
                 {"cpu", {tvk::fixtures::fake_cpu()}}};
    return f;
}

// Environment variables outlive a test, so each one a test here sets belongs in this list; a
// forgotten one would steer the tests that run after it.
const char* const kEnvVars[] = {"TALEVERK_BACKENDS", "TALEVERK_TEST_DEV_INIT_THROW",
                                "TALEVERK_TEST_METAL_NO_SIMDGROUP_MM", "TALEVERK_TEST_TEARDOWN_THROW"};

class Backends : public ::testing::Test {
protected:
    void SetUp() override {
        // Also drops values inherited from the shell that started the tests.
        for (const char* v : kEnvVars) unsetenv(v);
    }
    void TearDown() override {
        // The backends go first, while the devices they were made from are still registered; the
        // reset at the end then drops the fakes, so a test that installs none sees the real
        // registry.
        sel_.free_all();
        for (const char* v : kEnvVars) unsetenv(v);
        tvk::reset_backends_for_testing(nullptr);
    }
    std::vector<std::string> names_of(const tvk::BackendSelection& s) {
        std::vector<std::string> out;
        for (ggml_backend_t b : s.backends) out.push_back(tvk::fixtures::device_name_of(b));
        return out;
    }
    // Looks up by the name in the device's properties. Null means the device was not registered,
    // which the mask tests rely on as a result.
    taleverk_device* device_named(const std::string& name) {
        for (taleverk_device* d : tvk::registered_devices())
            if (d->props().name == name) return d;
        return nullptr;
    }
    // Declared before sel_ and therefore destroyed after it, so the capture outlasts the
    // selection.
    LogCapture log_;
    tvk::BackendSelection sel_;
};

// Words are split at commas, spaces and tabs and matched without regard to case. The CPU's bit is
// always added: vulkan, cuda and rocm give 0x4 + 0x8 + 0x10, and with 0x1 that is 0x1D. An empty
// value counts as no restriction, and an unknown word is reported but does not void the known
// ones.
TEST_F(Backends, EnvironmentMaskWords) {
    struct Case {
        const char* value;
        uint32_t allowed;
        const char* unknown_line;  // null when every word is known
    } cases[] = {
        {"cpu", 0x1, nullptr},
        {" Metal ", 0x3, nullptr},
        {"vulkan,\tCUDA rocm", 0x1D, nullptr},
        {"cpu,gpu", 0x1,
         "TALEVERK_BACKENDS='cpu,gpu': unknown backend name(s) ignored; it now allows: cpu (valid: cpu, metal, "
         "vulkan, cuda, rocm, other, all)"},
        {"vulkan,other,x", 0x80000005,
         "TALEVERK_BACKENDS='vulkan,other,x': unknown backend name(s) ignored; it now allows: cpu, vulkan, other "
         "(valid: cpu, metal, vulkan, cuda, rocm, other, all)"},
        {"all,x", 0xFFFFFFFF,
         "TALEVERK_BACKENDS='all,x': unknown backend name(s) ignored; it now allows: all (valid: cpu, metal, vulkan, "
         "cuda, rocm, other, all)"},
        {"", 0xFFFFFFFF, nullptr},
    };
    for (const Case& c : cases) {
        // The mask is settled once per process, so without a reset every later row would see the
        // first row's answer.
        tvk::reset_backends_for_testing(nullptr);
        setenv("TALEVERK_BACKENDS", c.value, 1);
        log_.clear();
        EXPECT_EQ(taleverk_allowed_backends(), c.allowed) << c.value;
        if (c.unknown_line != nullptr)
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.unknown_line)) << c.value;
        else
            EXPECT_TRUE(log_.lines().empty()) << c.value;
    }
}

TEST_F(Backends, EnvironmentCpuKeepsMetalOutAndRequestsFallBack) {
    // Must be set before anything registers, since registration is what reads and fixes the mask.
    setenv("TALEVERK_BACKENDS", "cpu", 1);
    tvk::fixtures::install_fake_backends(machine());
    EXPECT_EQ(taleverk_device_count(), 2);  // BLAS counts as cpu, the CPU
    EXPECT_TRUE(log_.has(TALEVERK_LOG_DEBUG, "backend 'metal' not registered: excluded by allowed-backend mask"));
    // A backend asked for by name is an error when it is missing; only the AUTO request below
    // settles for the CPU.
    EXPECT_EQ(tvk::select_model_device(TALEVERK_BACKEND_METAL, nullptr, "test", sel_), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "test: metal backend requested but not available"));
    EXPECT_EQ(tvk::select_model_device(TALEVERK_BACKEND_AUTO, nullptr, "test", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(sel_.primary_kind, tvk::kKindCpu);
}

TEST_F(Backends, MaskIsFixedByTheFirstRegistration) {
    tvk::fixtures::install_fake_backends(machine());
    taleverk_backend_init_params p;
    taleverk_backend_init_params_init(&p);
    // 19 bytes cannot hold the size, the directory pointer and the mask, which take 8 + 8 + 4 =
    // 20.
    p.struct_size = 19;
    EXPECT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    // Merely counting devices triggers the registration, with no mask given, so everything is
    // allowed from here on. That all four appear also shows that the refused call above fixed
    // nothing.
    EXPECT_EQ(taleverk_device_count(), 4);
    taleverk_backend_init_params_init(&p);
    // The CPU's bit is added before the comparison, which is why the message speaks of 0x00000003
    // and not 0x00000002.
    p.allowed_backends = 0x2;
    EXPECT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "taleverk_init_backends_ex: allowed-backend mask is already fixed at 0xffffffff (backends "
                         "were registered earlier in this process); cannot change it to 0x00000003"));
    // Asking again for the mask already in force is no change and succeeds; null parameters ask
    // for nothing in particular and succeed too.
    p.allowed_backends = 0xFFFFFFFF;
    EXPECT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_OK);
    EXPECT_EQ(taleverk_init_backends_ex(nullptr), TALEVERK_STATUS_OK);
}

TEST_F(Backends, ZeroMaskStillAllowsTheCpu) {
    tvk::fixtures::install_fake_backends(machine());
    taleverk_backend_init_params p;
    taleverk_backend_init_params_init(&p);
    p.allowed_backends = 0;
    ASSERT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_OK);
    EXPECT_EQ(taleverk_allowed_backends(), 0x1u);
    // The two devices are BLAS, which falls under the CPU's bit, and the CPU.
    EXPECT_EQ(taleverk_device_count(), 2);
    EXPECT_EQ(device_named("Radeon"), nullptr);
}

TEST_F(Backends, DeviceListAndInfoRecord) {
    FakeBackends f;
    // The two descriptions exercise the fallback for a missing name: first the name in the
    // device's properties, then the name of its kind.
    FakeDeviceDesc unnamed = gpu("", "Vulkan");
    FakeDeviceDesc propsnamed = gpu("", "CUDA");
    propsnamed.props_name = "CUDA0 props";
    propsnamed.description = "";
    propsnamed.device_id = "0000:c1:00.0";
    propsnamed.memory_free = 5;
    propsnamed.memory_total = 9;
    f.builtin = {{"vulkan", {unnamed}}, {"cuda", {propsnamed}}, {"cpu", {tvk::fixtures::fake_cpu()}}};
    tvk::fixtures::install_fake_backends(f);
    ASSERT_EQ(taleverk_device_count(), 3);
    // With three devices the valid indexes are 0 to 2; one step outside on either side gives null.
    EXPECT_EQ(taleverk_device_get(-1), nullptr);
    EXPECT_EQ(taleverk_device_get(3), nullptr);

    taleverk_device_info info;
    taleverk_device_info_init(&info);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(0), &info), TALEVERK_STATUS_OK);
    EXPECT_STREQ(info.name, "vulkan");  // no name anywhere: the kind's name
    EXPECT_STREQ(info.kind, "vulkan");
    // A device without an id reports null, while the empty description further down stays an empty
    // string: callers can tell absent from empty.
    EXPECT_EQ(info.device_id, nullptr);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(1), &info), TALEVERK_STATUS_OK);
    EXPECT_STREQ(info.name, "CUDA0 props");
    EXPECT_STREQ(info.description, "");
    EXPECT_STREQ(info.device_id, "0000:c1:00.0");
    EXPECT_EQ(info.memory_free, 5u);
    EXPECT_EQ(info.memory_total, 9u);
    EXPECT_EQ(info.device_type, 1);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(2), &info), TALEVERK_STATUS_OK);
    EXPECT_STREQ(info.description, "fake processor");
    EXPECT_EQ(info.device_type, 0);

    // A 40-byte caller: the four strings, nothing beyond.
    unsigned char raw[64];
    // The caller's size is 8 bytes and four pointers follow, 8 + 4 * 8 = 40, with device_id the
    // last at offset 32. The 24 bytes behind them stand for memory an older caller does not own,
    // so the pattern there must survive.
    std::memset(raw, 0xCD, sizeof raw);
    uint64_t forty = 40;
    std::memcpy(raw, &forty, 8);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(1), reinterpret_cast<taleverk_device_info*>(raw)),
              TALEVERK_STATUS_OK);
    const char* id = nullptr;
    std::memcpy(&id, raw + 32, 8);
    EXPECT_STREQ(id, "0000:c1:00.0");
    for (int i = 40; i < 64; ++i) EXPECT_EQ(raw[i], 0xCD) << i;

    // The third pointer ends at byte 32, so 31 cuts through it and the record is refused.
    info.struct_size = 31;
    EXPECT_EQ(taleverk_device_get_info(taleverk_device_get(0), &info), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    info.struct_size = sizeof info;
    // A pointer to something that is not a device must be recognised as unregistered rather than
    // read as one.
    EXPECT_EQ(taleverk_device_get_info(reinterpret_cast<const taleverk_device*>(&info), &info),
              TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_device_get_info(taleverk_device_get(0), nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
}

// In a selection the chosen GPU comes first, then the accelerator, and the CPU last. The primary
// is not simply the first entry: with CPU_ACCEL the list starts with BLAS while the primary kind
// is the CPU. The strict CPU request leaves the accelerator out. A refused request leaves an empty
// list and an unknown kind.
TEST_F(Backends, SelectionByRequest) {
    struct Case {
        int32_t request;
        taleverk_status status;
        int32_t primary_kind;
        std::vector<std::string> order;
        const char* line;
    } cases[] = {
        {TALEVERK_BACKEND_AUTO, 0, tvk::kKindVulkan, {"Radeon", "BLAS", "CPU"}, "sel: using vulkan backend: Radeon"},
        {TALEVERK_BACKEND_CPU, 0, tvk::kKindCpu, {"CPU"}, "sel: using cpu backend (strict)"},
        {TALEVERK_BACKEND_CPU_ACCEL, 0, tvk::kKindCpu, {"BLAS", "CPU"}, "sel: using cpu backend (with accel)"},
        {TALEVERK_BACKEND_METAL, 0, tvk::kKindMetal, {"Apple M1", "BLAS", "CPU"}, "sel: using accel backend: BLAS"},
        {TALEVERK_BACKEND_CUDA, 8, tvk::kKindUnknown, {}, "sel: cuda backend requested but not available"},
        {7, 1, tvk::kKindUnknown, {}, "sel: invalid taleverk_backend_request value 7"},
    };
    tvk::fixtures::install_fake_backends(machine());
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(tvk::select_model_device(c.request, nullptr, "sel", sel_), c.status) << c.request;
        EXPECT_EQ(sel_.primary_kind, c.primary_kind) << c.request;
        EXPECT_EQ(names_of(sel_), c.order) << c.request;
        EXPECT_TRUE(log_.contains(c.line)) << c.request;
        // The selection object is shared by all rows, so its backends are released before the next
        // row fills it again.
        sel_.free_all();
    }
}

// An explicit device still has to agree with the request: the CPU does not serve a Metal request,
// but does serve CPU_ACCEL, which brings BLAS along. An out-of-range request is refused even when
// the device itself would do.
TEST_F(Backends, SelectionWithAnExplicitDevice) {
    tvk::fixtures::install_fake_backends(machine());
    struct Case {
        const char* device;
        int32_t request;
        taleverk_status status;
        std::vector<std::string> order;
        const char* line;
    } cases[] = {
        {"CPU", TALEVERK_BACKEND_METAL, 1, {}, "sel: selected cpu device does not match requested metal backend"},
        {"BLAS", TALEVERK_BACKEND_AUTO, 1, {}, "sel: accelerator device BLAS cannot be a model primary"},
        {"Radeon", TALEVERK_BACKEND_AUTO, 0, {"Radeon", "BLAS", "CPU"}, "sel: using selected vulkan device: Radeon"},
        {"CPU", TALEVERK_BACKEND_CPU_ACCEL, 0, {"BLAS", "CPU"}, "sel: using selected cpu device: CPU"},
        {"CPU", 9, 1, {}, "sel: invalid taleverk_backend_request value 9"},
    };
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(tvk::select_model_device(c.request, device_named(c.device), "sel", sel_), c.status) << c.device;
        EXPECT_EQ(names_of(sel_), c.order) << c.device;
        // The row's status also fixes the level: a success is announced as info, a refusal as an
        // error.
        EXPECT_TRUE(log_.has(c.status == 0 ? TALEVERK_LOG_INFO : TALEVERK_LOG_ERROR, c.line)) << c.line;
        sel_.free_all();
    }
    // A zeroed record of another type serves as the handle, so accepting it would mean using an
    // address that was never registered.
    taleverk_device_info foreign{};
    EXPECT_EQ(tvk::select_model_device(0, reinterpret_cast<taleverk_device*>(&foreign), "sel", sel_),
              TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "sel: device handle is not registered with this runtime"));
}

TEST_F(Backends, FailingInitialisationFallsBackToTheCpu) {
    // The star makes every device but the CPU fail. A failing device is skipped with a warning,
    // and AUTO moves on until only the CPU is left.
    setenv("TALEVERK_TEST_DEV_INIT_THROW", "*", 1);
    tvk::fixtures::install_fake_backends(machine());
    ASSERT_EQ(tvk::select_model_device(TALEVERK_BACKEND_AUTO, nullptr, "sel", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(names_of(sel_), std::vector<std::string>{"CPU"});
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "sel: device \"Radeon\" init threw: TALEVERK_TEST_DEV_INIT_THROW fault injection - skipping it"));
    EXPECT_TRUE(log_.contains("sel: device \"Apple M1\" init threw"));
    sel_.free_all();
    // With only Radeon failing, AUTO takes the next best GPU, the integrated one, before it would
    // think of the CPU.
    setenv("TALEVERK_TEST_DEV_INIT_THROW", "Rade", 1);  // only devices whose name holds it
    ASSERT_EQ(tvk::select_model_device(TALEVERK_BACKEND_AUTO, nullptr, "sel", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(names_of(sel_), (std::vector<std::string>{"Apple M1", "BLAS", "CPU"}));
}

// The same defect is handled by who made the choice: AUTO passes over the device with a warning
// and lands on the CPU, while an explicit Metal request is honoured and only warned about.
TEST_F(Backends, MetalWithoutSimdgroupMatrixMultiply) {
    setenv("TALEVERK_TEST_METAL_NO_SIMDGROUP_MM", "*", 1);
    FakeBackends f;
    f.builtin = {{"metal", {gpu("Apple M1", "MTL", GGML_BACKEND_DEVICE_TYPE_IGPU)}},
                 {"cpu", {tvk::fixtures::fake_cpu()}}};
    tvk::fixtures::install_fake_backends(f);
    ASSERT_EQ(tvk::select_model_device(TALEVERK_BACKEND_AUTO, nullptr, "sel", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(sel_.primary_kind, tvk::kKindCpu);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "sel: skipping Metal device \"Apple M1\": no simdgroup matrix multiply (pre-Apple7 GPU)"));
    sel_.free_all();
    ASSERT_EQ(tvk::select_model_device(TALEVERK_BACKEND_METAL, nullptr, "sel", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(sel_.primary_kind, tvk::kKindMetal);
    EXPECT_TRUE(log_.contains("sel: Metal device \"Apple M1\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                              "transcription may be incorrect and very slow"));
}

class ModuleDir : public Backends {
protected:
    void SetUp() override {
        Backends::SetUp();
        // The process id keeps test processes running side by side from sharing, and deleting, one
        // directory.
        dir_ = fs::temp_directory_path() / ("tvk-modules-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The files hold plain text and are no libraries: only their names matter, and the
        // scripted loader decides which devices a name brings.
        for (const char* f : {"libggml-vulkan.so", "libggml-cuda.so", "libggml-cpu-haswell.so"})
            std::ofstream(dir_ / f) << "module";
    }
    void TearDown() override {
        // The files go before the base class resets the registry; the base part runs last here and
        // first in SetUp, so each level undoes its own work in reverse.
        fs::remove_all(dir_);
        Backends::TearDown();
    }
    fs::path dir_;
};

TEST_F(ModuleDir, ScanLoadsAllowedModulesOnce) {
    FakeBackends f;
    f.builtin = {{"cpu", {tvk::fixtures::fake_cpu()}}};
    f.modules["libggml-vulkan.so"] = {gpu("Radeon", "Vulkan")};
    f.modules["libggml-cuda.so"] = {gpu("RTX", "CUDA")};
    // A reference to the loader's own list, so it keeps growing with later calls; the last check
    // would prove nothing on a copy.
    auto& loads = tvk::fixtures::install_fake_backends(f);
    taleverk_backend_init_params p;
    taleverk_backend_init_params_init(&p);
    // Kept in a named string because the parameters hold only the pointer; a temporary's text
    // would be gone before the call.
    const std::string dir = dir_.string();
    p.backend_dir = dir.c_str();
    p.allowed_backends = TALEVERK_ALLOW_VULKAN;
    ASSERT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_OK);
    // Only Vulkan was allowed, yet the CPU module is loaded as well because the CPU's bit is
    // always set. No devices are scripted for that module, so the count stays at two: the built-in
    // CPU and Radeon.
    EXPECT_EQ(loads, (std::vector<std::string>{(dir_ / "libggml-vulkan.so").string(),
                                               (dir_ / "libggml-cpu-haswell.so").string()}));
    EXPECT_TRUE(log_.has(TALEVERK_LOG_DEBUG, "backend 'cuda' not registered: excluded by allowed-backend mask"));
    // The message prints the resolved path, which differs from dir_ where the temporary directory
    // is reached through a symbolic link.
    EXPECT_TRUE(log_.has(TALEVERK_LOG_INFO, "taleverk_init_backends: 2 compute device(s) registered after scanning " +
                                                fs::weakly_canonical(dir_).string() + ": CPU, Radeon"));
    EXPECT_EQ(taleverk_device_count(), 2);
    ASSERT_EQ(taleverk_init_backends_ex(&p), TALEVERK_STATUS_OK);
    EXPECT_EQ(loads.size(), 2u);  // the directory is scanned once
}

TEST_F(ModuleDir, MissingDirectoryAndEmptyRegistry) {
    tvk::fixtures::install_fake_backends(FakeBackends{});
    EXPECT_EQ(tvk::init_backends_from_dir(nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tvk::init_backends_from_dir("/nonexistent/modules"), TALEVERK_STATUS_FILE_NOT_FOUND);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_init_backends: /nonexistent/modules is not an existing directory"));
    // The directory exists and holds modules, but none of them brings a device: a scan that ends
    // with an empty registry is an error, not an empty success.
    EXPECT_EQ(tvk::init_backends_from_dir(dir_.c_str()), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.contains("no compute devices registered after loading"));
    EXPECT_EQ(taleverk_init_backends_ex(nullptr), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "taleverk_init_backends_ex: no compute devices registered (allowed-backend mask 0xffffffff)"));
}

TEST_F(Backends, TeardownFaultIsContained) {
    // The first CPU backend of the process loads ggml's CPU module, which
    // logs lines of its own: only the teardown's line counts here.
    ggml_backend_t cpu = tvk::cpu_backend_new();
    ASSERT_NE(cpu, nullptr);
    log_.clear();
    // Set only after the backend was made, so the fault strikes in the release alone.
    setenv("TALEVERK_TEST_TEARDOWN_THROW", "1", 1);
    tvk::safe_backend_free(cpu);
    // Null is ignored even with the fault switched on; otherwise it would add a second line and
    // the count below would not be 1.
    tvk::safe_backend_sched_free(nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "ggml_backend_free threw during teardown (contained; resource may leak): "
                         "TALEVERK_TEST_TEARDOWN_THROW fault injection"));
    EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(Backends, TheRealRegistryListsTheCpu) {
    ASSERT_EQ(taleverk_init_backends_default(), TALEVERK_STATUS_OK);
    // This test runs on the machine's real devices. It needs the CPU to be listed first and AUTO
    // to settle on it, which holds where ggml finds no GPU.
    ASSERT_GE(taleverk_device_count(), 1);
    taleverk_device_info info;
    taleverk_device_info_init(&info);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(0), &info), TALEVERK_STATUS_OK);
    EXPECT_STREQ(info.kind, "cpu");
    EXPECT_GT(info.memory_total, 0u);
    ASSERT_EQ(tvk::select_model_device(TALEVERK_BACKEND_AUTO, nullptr, "real", sel_), TALEVERK_STATUS_OK);
    EXPECT_EQ(sel_.primary_kind, tvk::kKindCpu);
}

TEST(Threads, ResolveAndBackendCounts) {
    const int32_t h = tvk::hardware_threads();
    // Zero asks for all hardware threads, and a larger request is capped to them rather than
    // refused.
    EXPECT_EQ(tvk::resolve_n_threads(0), h);
    EXPECT_EQ(tvk::resolve_n_threads(h), h);
    EXPECT_EQ(tvk::resolve_n_threads(h + 5), h);
    // With fewer than three threads the answer would equal the cap and show nothing about a
    // request being kept.
    if (h > 2) { EXPECT_EQ(tvk::resolve_n_threads(2), 2); }
    // Left to choose, the engine stops at 8 threads: a machine with 16 gives 8, one with 4 gives
    // 4. An explicit 3 is bounded only by the hardware. A null backend is accepted, and the
    // resolved count still comes back.
    EXPECT_EQ(tvk::set_backend_threads(nullptr, 0), std::min(h, 8));
    EXPECT_EQ(tvk::set_backend_threads(nullptr, 3), std::min(h, 3));
}

}  // namespace
