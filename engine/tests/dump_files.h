#pragma once
// Reading back the tensor dumps a run wrote: the values of a ".f32" file and
// the shape and stage of its ".json" sidecar.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tvk_test {

struct DumpFile {
    bool found = false;
    std::vector<int64_t> shape;  // outermost first, as the sidecar lists it
    std::string stage;
    std::vector<float> values;
};

inline DumpFile read_dump(const std::filesystem::path& dir, const std::string& name) {
    DumpFile d;
    std::ifstream data(dir / (name + ".f32"), std::ios::binary);
    std::ifstream side(dir / (name + ".json"));
    if (!data || !side) return d;
    d.found = true;
    data.seekg(0, std::ios::end);
    d.values.resize(static_cast<size_t>(data.tellg()) / sizeof(float));
    data.seekg(0);
    data.read(reinterpret_cast<char*>(d.values.data()), static_cast<std::streamsize>(d.values.size() * sizeof(float)));
    std::string line;
    while (std::getline(side, line)) {
        const auto member = [&](const char* key) {
            const std::string k = std::string("  \"") + key + "\": ";
            return line.starts_with(k) ? line.substr(k.size()) : std::string();
        };
        if (std::string s = member("stage"); !s.empty()) {
            d.stage = s.substr(1, s.rfind('"') - 1);
        } else if (std::string v = member("shape"); !v.empty()) {
            std::istringstream in(v.substr(1));
            int64_t n = 0;
            char sep = 0;
            while (in >> n) {
                d.shape.push_back(n);
                in >> sep;
            }
        }
    }
    return d;
}

struct WantedDump {
    std::string name, stage;
    std::vector<int64_t> shape;
};

// Each wanted dump is there with its stage and shape, and as many values as
// the shape holds; none of the absent ones was written.
inline void expect_dumps(const std::filesystem::path& dir, const std::vector<WantedDump>& wanted,
                         const std::vector<std::string>& absent = {}) {
    for (const WantedDump& w : wanted) {
        SCOPED_TRACE(w.name);
        const DumpFile d = read_dump(dir, w.name);
        ASSERT_TRUE(d.found);
        EXPECT_EQ(d.stage, w.stage);
        EXPECT_EQ(d.shape, w.shape);
        int64_t n = 1;
        for (int64_t x : w.shape) n *= x;
        EXPECT_EQ(static_cast<int64_t>(d.values.size()), n);
    }
    for (const std::string& name : absent) EXPECT_FALSE(std::filesystem::exists(dir / (name + ".f32"))) << name;
}

}  // namespace tvk_test
