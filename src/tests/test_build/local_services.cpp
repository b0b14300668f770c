// Linked into the program's test build only (vokra-test-app): the account
// server and the release source may be local ones the environment names
// (SORVI_BACKEND_URL, SORVI_RELEASE_URL with SORVI_RELEASE_KEY).
#include "sorvi/net/local_services.h"

namespace {
[[maybe_unused]] const bool g_local = (sorvi::net::set_local_services_source(&sorvi::net::local_services_from_environment), true);
}  // namespace
