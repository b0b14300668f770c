// ggml's CPU back end comes as one module per instruction-set level: the
// engine runs on the one that fits this processor, and on the x64 baseline
// when that is the only one beside ggml (an older processor's install).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "handles.h"
#include "planted_whisper.h"
#include "temp_dir.h"
#include "test_skips.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildModel = "TALEVERK_TEST_CPU_VARIANT_MODEL";

fs::path ggml_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return {};
    return fs::path(info.dli_fname).parent_path();
}

// The CPU modules this process has mapped.
std::set<std::string> mapped_cpu_modules() {
    std::ifstream in("/proc/self/maps");
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const size_t slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        if (name.starts_with("libggml-cpu")) out.insert(name);
    }
    return out;
}

std::string transcribe(const std::string& model_path) {
    taleverk_model* m = nullptr;
    EXPECT_EQ(taleverk_model_load_file(model_path.c_str(), nullptr, &m), TALEVERK_STATUS_OK);
    tvk::ModelPtr model(m);
    if (m == nullptr) return {};
    taleverk_session* s = nullptr;
    EXPECT_EQ(taleverk_session_init(m, nullptr, &s), TALEVERK_STATUS_OK);
    tvk::SessionPtr session(s);
    std::vector<float> audio(16000 * 2);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    EXPECT_EQ(taleverk_run(s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TALEVERK_STATUS_OK);
    return taleverk_full_text(s);
}

std::string planted_model(const tvk::fixtures::TempDir& dir) {
    using namespace tvk::fixtures;
    return write_planted_gguf(planted_sentence({kWordHei, kWordVerden}, 1.0), dir.file("variant.gguf"));
}

// This machine: the engine loads exactly one CPU module, the best it fits,
// and the transcript is the planted one.
TEST(CpuVariants, RunsOnTheVariantThisProcessorFits) {
    if (std::getenv(kChildModel) != nullptr) VOKRA_SKIP_HERE() << "the child runs the baseline case only";
    const fs::path dir = ggml_dir();
    if (!fs::exists(dir / "libggml-cpu-x64.so")) GTEST_SKIP() << "ggml has its CPU back end compiled in";
    tvk::fixtures::TempDir tmp;
    EXPECT_NE(transcribe(planted_model(tmp)).find("hei verden"), std::string::npos);
    const auto mapped = mapped_cpu_modules();
    ASSERT_EQ(mapped.size(), 1u) << "more than one CPU module stayed loaded";
    std::printf("CPU module: %s\n", mapped.begin()->c_str());
}

// Only the baseline module on the load path: another process (this test
// program again) runs the same planted model on it.
TEST(CpuVariants, RunsOnTheBaselineAlone) {
    if (const char* model = std::getenv(kChildModel)) {
        EXPECT_NE(transcribe(model).find("hei verden"), std::string::npos);
        EXPECT_EQ(mapped_cpu_modules(), std::set<std::string>{"libggml-cpu-x64.so"});
        return;
    }
    const fs::path dir = ggml_dir();
    if (!fs::exists(dir / "libggml-cpu-x64.so")) GTEST_SKIP() << "ggml has its CPU back end compiled in";
    tvk::fixtures::TempDir tmp;
    const fs::path lib = tmp.path() / "lib";
    fs::create_directories(lib);
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("libggml")) continue;
        if (name.starts_with("libggml-cpu-") && name != "libggml-cpu-x64.so") continue;
        fs::create_symlink(e.path(), lib / name);
    }
    const std::string model = planted_model(tmp);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX LD_LIBRARY_PATH='" + lib.string() + "' " +
                            kChildModel + "='" + model + "' '" + exe +
                            "' --gtest_filter=CpuVariants.RunsOnTheBaselineAlone 2>&1";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
    const int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
