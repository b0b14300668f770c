#include "recordings/in_use.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace recordings {
namespace {
struct Registry {
    std::mutex mu;
    std::map<std::string, int, std::less<>> counts;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

InUse::InUse(std::string file_name) : name_(std::move(file_name)) {
    if (name_.empty()) return;
    auto& r = registry();
    std::lock_guard lk(r.mu);
    ++r.counts[name_];
}

InUse::InUse(InUse&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

InUse& InUse::operator=(InUse&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

void InUse::release() {
    if (name_.empty()) return;
    auto& r = registry();
    {
        std::lock_guard lk(r.mu);
        auto it = r.counts.find(name_);
        if (it != r.counts.end() && --it->second <= 0) r.counts.erase(it);
    }
    name_.clear();
}

bool is_in_use(std::string_view file_name) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return r.counts.find(file_name) != r.counts.end();
}

std::expected<Removal, std::error_code> remove_unless_in_use(const std::filesystem::path& dir,
                                                             std::string_view file_name) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (r.counts.find(file_name) != r.counts.end()) return Removal::in_use;
    const std::filesystem::path path = dir / std::string(file_name);
    if (::unlink(path.c_str()) == 0) return Removal::removed;
    if (errno == ENOENT) return Removal::missing;
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace recordings
