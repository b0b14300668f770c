#pragma once
// The engine's version check: these bindings are made for engine 0.4.0, and
// before 1.0 the base versions must match exactly.
#include <optional>
#include <string>
#include <string_view>

namespace taleverk::version {

inline constexpr std::string_view kExpected = "0.4.0";

// The longest prefix of digits and points, without trailing points.
std::string_view base_version(std::string_view version);

// Absent when `found` is compatible with kExpected; else the mismatch text.
std::optional<std::string> check(std::string_view found);

// The verdict for the loaded engine, decided once per process.
const std::optional<std::string>& verdict();

}  // namespace taleverk::version
