#pragma once
// File helpers of the generators: a whole file in, and a generated file out
// that is only replaced when its text changes (so the build does not redo
// what depends on it).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace gen {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_if_changed(const std::filesystem::path& out, const std::string& text) {
    std::error_code ec;
    if (std::filesystem::exists(out, ec) && read_all(out) == text) return;
    const std::filesystem::path tmp = out.string() + ".tmp";
    {
        std::ofstream w(tmp, std::ios::binary);
        w << text;
        if (!w) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, out);
}

}  // namespace gen
