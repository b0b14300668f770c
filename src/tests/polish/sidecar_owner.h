#pragma once
// The test program's role "--sidecar-owner <server> <model> <folder>": it
// starts a sidecar on that model with private folders in <folder>, prints
// "<shell pid> <server pid>" once the server is ready, and then waits to be
// killed.
#include <span>
#include <string>

namespace polish_test {

inline constexpr const char* kSidecarOwnerRole = "--sidecar-owner";
int sidecar_owner(std::span<const std::string> args);

}  // namespace polish_test
