#pragma once
// Owner-only modes of private files and folders.
#include <expected>
#include <system_error>

namespace sorvi::mote::privat {

inline constexpr const char* kLogTarget = "orvik_app_lib::sorvi::mote::privat";

// Logs the warning "personvern: mode not changed (<error>)" when giving a
// file or folder its owner-only mode failed; nothing on success.
void warn_mode_not_changed(const std::expected<void, std::error_code>& outcome);

}  // namespace sorvi::mote::privat
