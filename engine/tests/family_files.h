#pragma once
// A family's model file written with edits to its keys and tensors, and the
// check that a broken file is refused with its message.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "log_capture.h"
#include "taleverk.h"

namespace tvk_test {

using Keys = std::function<void(tvk::fixtures::GgufBuilder&)>;
using Tensors = std::function<void(std::vector<tvk::fixtures::TensorDesc>&)>;

// The family's tensors edited, its keys written by gguf, then edited.
inline std::string write_edited(const std::string& path, std::vector<tvk::fixtures::TensorDesc> ts,
                                const std::function<tvk::fixtures::GgufBuilder(
                                    const std::vector<tvk::fixtures::TensorDesc>&)>& gguf,
                                const Tensors& tensors, const Keys& keys) {
    if (tensors) tensors(ts);
    tvk::fixtures::GgufBuilder b = gguf(ts);
    if (keys) keys(b);
    return b.write(path);
}

inline Keys set_u32(std::string key, uint32_t v) {
    return [=](tvk::fixtures::GgufBuilder& b) { b.u32(key, v); };
}
inline Keys set_str(std::string key, std::string v) {
    return [=](tvk::fixtures::GgufBuilder& b) { b.str(key, v); };
}
inline Keys drop_key(std::string key) {
    return [=](tvk::fixtures::GgufBuilder& b) { b.remove(key); };
}
inline Tensors drop_tensor(std::string name) {
    return [=](std::vector<tvk::fixtures::TensorDesc>& ts) { std::erase_if(ts, [&](auto& d) { return d.name == name; }); };
}
inline Tensors edit_tensor(std::string name, std::function<void(tvk::fixtures::TensorDesc&)> f) {
    return [=](std::vector<tvk::fixtures::TensorDesc>& ts) {
        for (auto& d : ts)
            if (d.name == name) f(d);
    };
}

inline const std::vector<float>& tensor_values(const std::vector<tvk::fixtures::TensorDesc>& ts,
                                               const std::string& name) {
    for (const auto& t : ts)
        if (t.name == name) return t.values;
    throw std::out_of_range(name);
}

// The load answers 4, leaves no model and logs message in an error line.
inline void expect_refused(const std::string& path, const std::string& message, const std::string& what) {
    tvk::fixtures::LogCapture log;
    taleverk_model* m = nullptr;
    EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), TALEVERK_STATUS_GGUF_LOAD_ERROR) << what;
    EXPECT_EQ(m, nullptr) << what;
    if (m != nullptr) taleverk_model_free(m);
    EXPECT_TRUE(log.contains(message)) << what << ": " << message << "\n  logged: "
                                       << (log.lines().empty() ? "nothing" : log.lines().back().second);
}

}  // namespace tvk_test
