// The shared library as a caller sees it: every function the header
// declares is exported, nothing else is, and the exports work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "granite_speech_model.h"
#include "taleverk.h"
#include "temp_dir.h"

namespace {

// Reads the header from the source tree at run time, so a newly declared function joins the check
// without an edit here. A header that cannot be opened gives empty text and so an empty list.
std::vector<std::string> declared_functions() {
    std::ifstream in(std::string(VOKRA_SOURCE_DIR) + "/engine/include/taleverk.h");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The class [^;(] keeps a match inside one declaration: it may run from the macro to the name
    // before the first parenthesis, but not past a semicolon. The captured group is the bare name,
    // which dlsym takes as it is.
    const std::regex decl(R"(TALEVERK_API[^;(]*?\b(taleverk_\w+)\s*\()");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves undefined symbols at load, so a missing dependency fails here instead
        // of at some later call.
        handle_ = dlopen(TALEVERK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // F is a plain function type and the cast checks nothing, so each use has to repeat the
    // signature in the header.
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }
    void* handle_ = nullptr;
};

TEST_F(SharedLibrary, ExportsEveryDeclaredFunction) {
    const auto names = declared_functions();
    // Without a lower bound, an empty list would let the loop below pass with nothing checked.
    ASSERT_GT(names.size(), 40u);
    for (const std::string& n : names) EXPECT_NE(dlsym(handle_, n.c_str()), nullptr) << n;
    EXPECT_EQ(dlsym(handle_, "_ZN3tvk3logEiPKcz"), nullptr);  // tvk::log stays inside
}

TEST_F(SharedLibrary, LoadsThroughTheExports) {
    EXPECT_STREQ(fn<const char*()>("taleverk_version")(), "0.4.0");
    fn<void(taleverk_log_callback, void*)>("taleverk_log_set")(nullptr, nullptr);
    tvk::fixtures::TempDir dir;
    const std::string unknown = tvk::fixtures::GgufBuilder().arch("tvk_unheard_of").write(dir.file("u.gguf"));
    const tvk::fixtures::GraniteSpeechDims d;
    const std::string path = tvk::fixtures::granite_speech_gguf(
                                 d, tvk::fixtures::granite_speech_tensors(d, tvk::fixtures::seeded_weights(1)))
                                 .write(dir.file("p.gguf"));
    auto load = fn<taleverk_status(const char*, const taleverk_model_load_params*, taleverk_model**)>(
        "taleverk_model_load_file");
    // A non-null start value shows that a failed load sets the output to null.
    taleverk_model* m = reinterpret_cast<taleverk_model*>(0x1);
    EXPECT_EQ(load(dir.file("none").c_str(), nullptr, &m), TALEVERK_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(load(unknown.c_str(), nullptr, &m), TALEVERK_STATUS_UNSUPPORTED_ARCH);
    EXPECT_EQ(m, nullptr);
    // A family's file is read through to its own loader inside the library.
    ASSERT_EQ(load(path.c_str(), nullptr, &m), TALEVERK_STATUS_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(fn<const char*(const taleverk_model*)>("taleverk_model_arch_string")(m), "granite_speech");
    fn<void(taleverk_model*)>("taleverk_model_free")(m);
    EXPECT_GE(fn<int32_t()>("taleverk_device_count")(), 1);
}

}  // namespace
