#include "recordings/take_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace recordings {

std::string take_name(std::int64_t unix_second) {
    return std::string(kTakePrefix) + std::to_string(unix_second) + std::string(kTakeSuffix);
}

std::optional<std::int64_t> parse_take_name(std::string_view name) {
    if (!name.starts_with(kTakePrefix) || !name.ends_with(kTakeSuffix)) return std::nullopt;
    if (name.size() <= kTakePrefix.size() + kTakeSuffix.size()) return std::nullopt;
    const std::string_view digits = name.substr(kTakePrefix.size(), name.size() - kTakePrefix.size() - kTakeSuffix.size());
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> recording_path(const std::filesystem::path& dir, std::string_view name) {
    if (!is_plain_file_name(name)) return std::nullopt;
    return dir / std::string(name);
}

std::expected<Take, std::string> create_take(const std::filesystem::path& dir, std::int64_t unix_second) {
    // Every second of a day may be taken before the search gives up.
    constexpr int kMaxTries = 86'400;
    std::int64_t second = unix_second;
    for (int i = 0; i < kMaxTries; ++i, ++second) {
        Take take;
        take.file_name = take_name(second);
        take.path = dir / take.file_name;
        take.hold = InUse(take.file_name);
        const int fd = ::open(take.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return take;
        }
        if (errno != EEXIST) {
            return std::unexpected("Could not create " + take.path.string() + ": " + std::strerror(errno));
        }
    }
    return std::unexpected("Could not create a take in " + dir.string() + ": no free second");
}

}  // namespace recordings
