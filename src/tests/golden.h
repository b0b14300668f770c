#pragma once
// Golden files under src/tests/golden/: a value is compared with the file's
// JSON; with VOKRA_UPDATE_GOLDEN set the file is written instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace golden {

std::filesystem::path path_of(const std::string& name);

void expect_matches(const nlohmann::ordered_json& value, const std::string& name);

}  // namespace golden
