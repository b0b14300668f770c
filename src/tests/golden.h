#pragma once
// Golden files under src/tests/golden/: a value is compared with the file's
// JSON; with VOKRA_UPDATE_GOLDEN set the file is written instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace golden {

inline std::filesystem::path path_of(const std::string& name) {
    return std::filesystem::path(VOKRA_SOURCE_DIR) / "src" / "tests" / "golden" / name;
}

inline void expect_matches(const nlohmann::ordered_json& value, const std::string& name) {
    const auto path = path_of(name);
    if (std::getenv("VOKRA_UPDATE_GOLDEN")) {
        std::ofstream(path) << value.dump(2) << "\n";
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream text;
    text << in.rdbuf();
    auto expected = nlohmann::ordered_json::parse(text.str());
    // Compared as text so that key order counts.
    EXPECT_EQ(value.dump(2), expected.dump(2)) << "differs from " << path;
}

}  // namespace golden
