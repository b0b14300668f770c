#pragma once
// Build constants of the application's identity.
#include <string_view>

// The identifier as a literal, for texts built at compile time.
#define VOKRA_APP_IDENTIFIER "no.vokra.desktop"

namespace vokra {

inline constexpr std::string_view kProductName = "Vokra";
// Reverse-domain identifier; names the per-user data folder.
inline constexpr std::string_view kAppIdentifier = VOKRA_APP_IDENTIFIER;

}  // namespace vokra
