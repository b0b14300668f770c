#include "taleverk/version.h"

#include "taleverk.h"

namespace taleverk::version {

std::string_view base_version(std::string_view v) {
    std::size_t n = 0;
    while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
    while (n > 0 && v[n - 1] == '.') --n;
    return v.substr(0, n);
}

std::optional<std::string> check(std::string_view found) {
    if (base_version(found) == base_version(kExpected)) return std::nullopt;
    return "loaded taleverk library is " + std::string(found) + ", but these bindings were generated for " +
           std::string(kExpected) + " (base versions must match pre-1.0)";
}

const std::optional<std::string>& verdict() {
    static const std::optional<std::string> v = [] {
        const char* found = taleverk_version();
        return check(found != nullptr ? found : "");
    }();
    return v;
}

}  // namespace taleverk::version
