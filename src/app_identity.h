#pragma once
// Build constants of the application's identity.
#include <string_view>

namespace vokra {

inline constexpr std::string_view kProductName = "Vokra";
// Reverse-domain identifier; names the per-user data folder.
inline constexpr std::string_view kAppIdentifier = "no.vokra.desktop";

}  // namespace vokra
