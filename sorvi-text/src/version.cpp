// Build identity of the text engine.
namespace sorvi_text {
const char* build_version() { return "0.1.0"; }
}  // namespace sorvi_text
