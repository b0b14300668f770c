#pragma once
// A model file the loader must refuse as broken (status 4), with the error
// line that names the fault.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "taleverk.h"

namespace tvk_test {

inline void expect_refused_with(const std::string& path, const std::string& message) {
    tvk::fixtures::LogCapture log;
    taleverk_model* m = nullptr;
    EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(m, nullptr);
    if (m != nullptr) taleverk_model_free(m);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, message)) << (log.lines().empty() ? "" : log.lines().back().second);
}

}  // namespace tvk_test
