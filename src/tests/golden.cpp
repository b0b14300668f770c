// Golden files (golden.h), compiled once: the ordered JSON's reader and
// writer are not needed in each test that compares.
#include "golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace golden {

std::filesystem::path path_of(const std::string& name) {
    return std::filesystem::path(VOKRA_SOURCE_DIR) / "src" / "tests" / "golden" / name;
}

void expect_matches(const nlohmann::ordered_json& value, const std::string& name) {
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
