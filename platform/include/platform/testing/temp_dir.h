#pragma once
// For tests: a fresh folder of its own under the system's temporary folder,
// or under `base` (mkdtemp, so no two processes or tests share one), removed
// with the object.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vokra-test", const std::filesystem::path& base = {}) {
        const auto parent = base.empty() ? std::filesystem::temp_directory_path() : base;
        std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace platform::testing
