#include "platform/base/proc_stat.h"

#include <fstream>

namespace platform {

std::optional<std::string> stat_fields(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto from = line.find_first_not_of(' ', close + 1);
    if (from == std::string::npos) return std::nullopt;
    return line.substr(from);
}

}  // namespace platform
