// Build identity of the application.
#include "version.h"

namespace vokra {
const char* build_version() { return "0.1.0"; }
}  // namespace vokra
