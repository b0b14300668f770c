// Every family's declared sizes against what its graphs assume: a file of
// any family whose sizes, keys or tensors are off either fails to load or
// loads a model whose runs, batches, streams and voice feeds end with a
// status, a failure with its line. No such file may abort the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model_variants.h"
#include "temp_dir.h"

using namespace tvk::fixtures;

namespace {

// The case being worked out, written out by a fatal signal's handler: an
// abort names its file's sizes.
char g_case[512];

void say_case(int sig) {
    static const char head[] = "\nmodel sizes: the process died working out ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, g_case, strnlen(g_case, sizeof g_case));
    (void)!write(2, "\n", 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct NamedCases {
    NamedCases() {
        for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGBUS}) signal(sig, &say_case);
    }
    ~NamedCases() {
        for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGBUS}) signal(sig, SIG_DFL);
    }
    void set(const std::string& what) { std::snprintf(g_case, sizeof g_case, "%s", what.c_str()); }
};

// Values around a size that are not it, each at most once and none below 0.
std::vector<int64_t> around(int64_t v, std::initializer_list<int64_t> values) {
    std::set<int64_t> s(values);
    std::erase_if(s, [&](int64_t x) { return x < 0 || x == v; });
    return {s.begin(), s.end()};
}

std::string sizes_text(const ModelVariants& v, const std::vector<int32_t>& sizes) {
    std::string out;
    for (size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] != v.defaults[i]) out += " " + v.sizes[i] + "=" + std::to_string(sizes[i]);
    return out;
}

// The file the sizes make works out without a silent failure (sizes the
// writer cannot make a file of are left out).
void check(NamedCases& named, const TempDir& dir, const ModelVariants& v, const std::string& what,
           const std::function<GgufBuilder()>& build) {
    std::string path;
    named.set("the writer of " + v.family + ":" + what);
    try {
        path = build().write(dir.file("model.gguf"));
    } catch (const std::exception&) {
        return;
    }
    named.set(v.family + ":" + what);
    const Workout w = work_out(path);
    EXPECT_EQ(w.silent_failure, "") << v.family << ":" << what << " loaded " << w.load << ", " << w.calls << "; "
                                    << w.last_line;
}

TEST(ModelSizes, EveryFamilysOwnFileLoadsAndRuns) {
    NamedCases named;
    TempDir dir;
    for (const ModelVariants& v : model_variants()) {
        named.set(v.family);
        const Workout w = work_out(v.build(v.defaults, v.defaults).write(dir.file("model.gguf")));
        EXPECT_EQ(w.load, TALEVERK_STATUS_OK) << v.family << ": " << w.last_line;
        EXPECT_EQ(w.silent_failure, "") << v.family << ": " << w.calls;
        EXPECT_EQ((" " + w.calls + " ").find("=1 "), std::string::npos) << v.family << ": " << w.calls;
    }
}

// Each size alone, in the keys and the tensors alike: a file that agrees
// with itself, whose graphs may not be buildable from it.
TEST(ModelSizes, NoSizeOfAConsistentFileFailsARunSilentlyOrAborts) {
    NamedCases named;
    TempDir dir;
    for (const ModelVariants& v : model_variants())
        for (size_t i = 0; i < v.sizes.size(); ++i)
            // None, one, and the neighbours (the other parity for a kernel or a head width).
            for (int64_t x : around(v.defaults[i], {0, 1, v.defaults[i] - 1, v.defaults[i] + 1})) {
                std::vector<int32_t> s = v.defaults;
                s[i] = static_cast<int32_t>(x);
                check(named, dir, v, sizes_text(v, s), [&] { return v.build(s, s); });
            }
}

// Each UINT32 key alone, over the tensors of the family's own sizes.
TEST(ModelSizes, NoKeyAloneFailsARunSilentlyOrAborts) {
    NamedCases named;
    TempDir dir;
    for (const ModelVariants& v : model_variants())
        for (const U32Key& k : u32_keys(v)) {
            // None, the next value, and the largest a UINT32 holds.
            for (int64_t x : around(k.value, {0, int64_t{k.value} + 1, 4294967295LL}))
                check(named, dir, v, " " + k.key + "=" + std::to_string(x), [&] {
                    GgufBuilder b = v.build(v.defaults, v.defaults);
                    b.u32(k.key, static_cast<uint32_t>(x));
                    return b;
                });
        }
}

}  // namespace
