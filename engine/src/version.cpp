// Build identity of the engine.
namespace tvk {
const char* build_version() { return "0.1.0"; }
}  // namespace tvk
