#pragma once
// A model file opened through the C interface with one single-threaded
// session, typed for the family under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "debug.h"
#include "handles.h"
#include "session.h"
#include "taleverk.h"

namespace tvk_test {

template <typename Model, typename Session>
struct Loaded {
    tvk::ModelPtr model;
    tvk::SessionPtr session;
    Model& m() const { return *static_cast<Model*>(model.get()); }
    Session& s() const { return *static_cast<Session*>(session.get()); }
};

template <typename Model, typename Session>
Loaded<Model, Session> open_loaded(const std::string& path) {
    Loaded<Model, Session> l;
    taleverk_model* m = nullptr;
    EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), 0) << path;
    l.model.reset(m);
    if (m == nullptr) return l;
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = 1;  // the graphs are tiny; idle compute threads would only spin
    taleverk_session* s = nullptr;
    EXPECT_EQ(taleverk_session_init(m, &sp, &s), 0);
    l.session.reset(s);
    return l;
}

// One run of x with token times asked for.
inline taleverk_status run_with_token_times(taleverk_session* s, const std::vector<float>& x) {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.timestamps = TALEVERK_TIMESTAMPS_TOKEN;
    return taleverk_run(s, x.data(), static_cast<int32_t>(x.size()), &p);
}

// A batch through the operations table (no exported entry calls it), the
// earlier batch results cleared.
inline taleverk_status run_batch_items(taleverk_model* m, taleverk_session* s, const std::vector<const float*>& ptrs,
                                       const std::vector<int32_t>& counts) {
    s->batch_results.clear();
    return m->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), nullptr);
}

// Runs f while tensor dumps go into dir (created here).
// The floats of a dump file; empty when it is missing.
inline std::vector<float> read_floats(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<float> v(std::filesystem::exists(p) ? std::filesystem::file_size(p) / sizeof(float) : 0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

inline void with_dumps(const std::string& dir, const std::function<void()>& f) {
    std::filesystem::create_directories(dir);
    setenv("TALEVERK_DUMP_DIR", dir.c_str(), 1);
    tvk::debug::reset_for_testing();
    f();
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
}

}  // namespace tvk_test
