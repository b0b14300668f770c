#pragma once
// A model file opened through the C interface with one single-threaded
// session, typed for the family under test.
#include <gtest/gtest.h>

#include <string>

#include "handles.h"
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

}  // namespace tvk_test
