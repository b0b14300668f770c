// Environment switches and tensor dumps.
#include <ggml-backend.h>
#include <ggml.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "backend.h"
#include "debug.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Binary mode keeps the bytes as written, so the exact JSON comparison below also covers line
// ends. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EnvFlag, ValuesStartingWithZeroAreOff) {
    // The first character decides: "0.5" is off because it starts with '0', while "no" and "false"
    // count as on. An empty value is off too.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"0", false}, {"00", false}, {"0.5", false},
        {"1", true}, {"yes", true}, {"no", true},  {"false", true},
    };
    for (auto [value, want] : cases) {
        setenv("TALEVERK_TEST_FLAG", value, 1);
        EXPECT_EQ(tvk::env_flag("TALEVERK_TEST_FLAG"), want) << '"' << value << '"';
    }
    // Unset is a separate case from the empty string in the table: the flag is off and
    // getenv_nonempty gives null.
    unsetenv("TALEVERK_TEST_FLAG");
    EXPECT_FALSE(tvk::env_flag("TALEVERK_TEST_FLAG"));
    EXPECT_EQ(tvk::getenv_nonempty("TALEVERK_TEST_FLAG"), nullptr);
}

TEST(EnvFlag, ForcingFlashWinsOverDisabling) {
    // The two start values differ, so neither outcome can pass by leaving both untouched:
    // disabling has to clear b, and forcing then has to set both.
    bool a = false, b = true;
    setenv("TALEVERK_NO_FLASH", "1", 1);
    tvk::apply_flash_attn_env(a, b);
    EXPECT_FALSE(a || b);
    // TALEVERK_NO_FLASH is still set here, so this call sees both variables at once.
    setenv("TALEVERK_FORCE_FLASH", "1", 1);
    tvk::apply_flash_attn_env(a, b);
    EXPECT_TRUE(a && b);
    unsetenv("TALEVERK_NO_FLASH");
    unsetenv("TALEVERK_FORCE_FLASH");
}

TEST(BackendKindName, Table) {
    // The index is the kind number. Kind 0 and kind 9, one past the last named kind, both give
    // "unknown".
    const char* names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown"};
    for (int k = 0; k < 10; ++k) EXPECT_STREQ(tvk::backend_kind_name(k), names[k]) << k;
}

// Gives each test its own dump directory with dumping switched on. The dump state is process-wide,
// so it is reset on both sides of a test.
class Dump : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at the same time, the test name separates
        // tests within one process.
        dir_ = fs::temp_directory_path() / ("tvk-dump-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The variable is read once and remembered, so without this reset init_dump_dir could
        // answer from an earlier test's setting.
        tvk::debug::reset_for_testing();
        setenv("TALEVERK_DUMP_DIR", dir_.c_str(), 1);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(tvk::debug::init_dump_dir());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "taleverk-debug: dumping tensors to " + dir_.string() + "\n");
    }
    void TearDown() override {
        unsetenv("TALEVERK_DUMP_DIR");
        tvk::debug::reset_for_testing();
        fs::remove_all(dir_);
    }
    // The context allocates tensor data itself (no_alloc is false), so callers can write through
    // t->data. Each call replaces ctx_ and frees the tensor from the call before; a test that
    // needs two at once must make its own context for the second.
    ggml_tensor* tensor(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        ggml_init_params p{1 << 16, nullptr, false};
        ctx_.reset(ggml_init(p));
        return ggml_new_tensor_3d(ctx_.get(), type, ne0, ne1, ne2);
    }
    // GoogleTest allows one stderr capture at a time, so f must not start another.
    std::string stderr_of(auto&& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    fs::path dir_;
    struct Free {
        void operator()(ggml_context* c) const { ggml_free(c); }
    };
    std::unique_ptr<ggml_context, Free> ctx_;
};

// A plain TEST, since the Dump fixture would set the variable this case needs unset.
TEST(DumpOff, UnsetVariableWritesNothingAndIsReadOnce) {
    tvk::debug::reset_for_testing();
    unsetenv("TALEVERK_DUMP_DIR");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tvk::debug::init_dump_dir());
    float v[2] = {1, 2};
    int64_t shape[1] = {2};
    tvk::debug::dump_host_f32("x", v, 2, shape, 1, nullptr);
    setenv("TALEVERK_DUMP_DIR", "/tmp", 1);
    EXPECT_FALSE(tvk::debug::init_dump_dir());  // changing it later has no effect
    EXPECT_FALSE(tvk::debug::dump_enabled());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
}

TEST_F(Dump, TensorFilesAndSidecar) {
    // ggml puts the fastest-varying dimension first, so ne {3, 2} appears as the row-major shape
    // [2, 3] in the sidecar.
    ggml_tensor* t = tensor(GGML_TYPE_F32, 3, 2);
    float* d = static_cast<float*>(t->data);
    for (int i = 0; i < 6; ++i) d[i] = static_cast<float>(i + 1);
    // The pushed stage prefixes the file stem only: "name" stays "x", and "stage" comes from the
    // third argument. Six floats make 24 bytes, and their mean is 21 / 6 = 3.5.
    tvk::debug::push_stage("enc.");
    tvk::debug::dump_tensor("x", t, "encoder");
    tvk::debug::pop_stage();
    EXPECT_EQ(fs::file_size(dir_ / "enc.x.f32"), 24u);
    EXPECT_EQ(slurp(dir_ / "enc.x.json"),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"stage\": \"encoder\",\n"
              "  \"shape\": [2, 3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 3.5,\n"
              "  \"source\": { \"kind\": \"taleverk\" }\n"
              "}\n");
}

TEST_F(Dump, TrailingUnitDimensionsAreDropped) {
    ggml_tensor* t = tensor(GGML_TYPE_F32, 5);
    std::fill_n(static_cast<float*>(t->data), 5, 0.25f);
    // A null stage leaves the "stage" key out altogether.
    tvk::debug::dump_tensor("v", t, nullptr);
    EXPECT_THAT(slurp(dir_ / "v.json"), HasSubstr("\"shape\": [5],\n"));
    EXPECT_THAT(slurp(dir_ / "v.json"), ::testing::Not(HasSubstr("stage")));
}

TEST_F(Dump, TensorFromBackendBuffer) {
    // With no_alloc true the context holds only metadata; the data lives in the backend buffer
    // allocated below, which must exist before ggml_backend_tensor_set.
    ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
    ctx_.reset(ggml_init(p));
    ggml_tensor* t = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_F32, 4);
    ggml_backend_t cpu = tvk::cpu_backend_new();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_.get(), cpu);
    const float v[4] = {-2, 0, 2, 4};
    ggml_backend_tensor_set(t, v, 0, sizeof v);
    tvk::debug::dump_tensor("b", t, nullptr);
    EXPECT_THAT(slurp(dir_ / "b.json"), HasSubstr("\"min\": -2,\n  \"max\": 4,\n  \"mean\": 1,"));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

TEST_F(Dump, RefusalsPrintOneLineAndWriteNothing) {
    ggml_tensor* f32 = tensor(GGML_TYPE_F32, 2);
    // A separate context, because another tensor() call would free f32.
    ggml_init_params p{1 << 12, nullptr, false};
    std::unique_ptr<ggml_context, Free> c2(ggml_init(p));
    ggml_tensor* f16 = ggml_new_tensor_1d(c2.get(), GGML_TYPE_F16, 2);
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_tensor("a/b", f32, nullptr); }),
              "taleverk-debug: dump_tensor: rejecting unsafe name \"a/b\"\n");
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_tensor("a\tb", f32, nullptr); }),
              "taleverk-debug: dump_tensor: rejecting unsafe name \"a\tb\"\n");
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_tensor("h", f16, nullptr); }),
              "taleverk-debug: dump_tensor(\"h\"): only fp32 supported, got f16\n");
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_tensor(nullptr, nullptr, nullptr); }),
              "taleverk-debug: dump_tensor(\"(null)\"): null tensor\n");
    // Room for one tensor's metadata and no data, so its data pointer stays null.
    ggml_init_params meta{ggml_tensor_overhead(), nullptr, true};
    std::unique_ptr<ggml_context, Free> c3(ggml_init(meta));
    ggml_tensor* unallocated = ggml_new_tensor_1d(c3.get(), GGML_TYPE_F32, 2);
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_tensor("u", unallocated, nullptr); }),
              "taleverk-debug: dump_tensor(\"u\"): tensor has no data\n");
    float v[5] = {};
    // A zero dimension is reported as such, not as a product mismatch with 4 elements. The second
    // shape is valid in itself, but 2 * 2 = 4 does not match 5.
    int64_t zero[2] = {2, 0}, four[2] = {2, 2};
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_host_f32("s", v, 4, zero, 2, nullptr); }),
              "taleverk-debug: dump_host_f32(\"s\"): non-positive shape[1]=0\n");
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_host_f32("s", v, 5, four, 2, nullptr); }),
              "taleverk-debug: dump_host_f32(\"s\"): shape product 4 != n_elem 5\n");
    EXPECT_EQ(stderr_of([&] { tvk::debug::dump_host_f32("s", v, 5, nullptr, 0, nullptr); }),
              "taleverk-debug: dump_host_f32(\"s\"): missing shape\n");
    // A refused dump must not leave even an empty file behind.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Dump, HostArrayUsesPrefixedStemAndNullForInfinity) {
    // JSON has no infinity, so the maximum becomes null, and so does the mean it makes infinite.
    const float v[3] = {1, std::numeric_limits<float>::infinity(), 2};
    const int64_t shape[2] = {1, 3};
    tvk::debug::push_stage("dec.");
    // Unlike dump_tensor, the host dump puts the prefix into "name" as well. The shape is written
    // in the order given, with its leading 1 kept.
    tvk::debug::dump_host_f32("h", v, 3, shape, 2, nullptr);
    tvk::debug::pop_stage();
    const std::string json = slurp(dir_ / "dec.h.json");
    EXPECT_THAT(json, HasSubstr("\"name\": \"dec.h\",\n"));
    EXPECT_THAT(json, HasSubstr("\"shape\": [1, 3],\n"));
    EXPECT_THAT(json, HasSubstr("\"max\": null,\n"));
    EXPECT_THAT(json, HasSubstr("\"mean\": null,\n"));
}

TEST_F(Dump, MissingDirectoryIsReportedNotFatal) {
    // The directory vanishes after init_dump_dir succeeded, so the failure first shows when the
    // file is opened.
    fs::remove_all(dir_);
    const float v[1] = {1};
    const int64_t shape[1] = {1};
    EXPECT_THAT(stderr_of([&] { tvk::debug::dump_host_f32("m", v, 1, shape, 1, nullptr); }),
                HasSubstr("dump_host_f32(\"m\"): cannot open "));
}

TEST_F(Dump, MarkOutputFollowsViews) {
    // The view has no storage of its own. The flag must reach base too, or a graph allocator could
    // reuse that memory before the dump reads it.
    ggml_tensor* base = tensor(GGML_TYPE_F32, 4, 4);
    ggml_tensor* view = ggml_view_1d(ctx_.get(), base, 4, 0);
    tvk::debug::mark_dump_output(view);
    EXPECT_TRUE(view->flags & GGML_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(base->flags & GGML_TENSOR_FLAG_OUTPUT);
}

}  // namespace
