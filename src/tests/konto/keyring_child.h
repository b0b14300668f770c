#pragma once
// The test program's keyring role: signs a user in through the system's
// credential store (the Secret Service on the session bus it is given),
// so that the session is stored, and ends.
//
//   <exe> --konto-keyring-store <user id>
//
// Exits 0 once the session is stored, 1 otherwise (the reason on stderr).
#include <span>
#include <string>

namespace konto_test {

inline constexpr const char* kKeyringStoreRole = "--konto-keyring-store";
int keyring_store(std::span<const std::string> args);

}  // namespace konto_test
