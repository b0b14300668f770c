#include "platform/system/environment.h"

#include <cstdlib>

namespace platform::system {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void ProcessEnvironment::set(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

Environment& process_environment() {
    static ProcessEnvironment env;
    return env;
}

}  // namespace platform::system
