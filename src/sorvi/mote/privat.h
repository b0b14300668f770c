#pragma once
// Owner-only modes and writes of the meetings' private files.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/base/private_file.h"

namespace sorvi::mote::privat {

inline constexpr const char* kLogTarget = "orvik_app_lib::sorvi::mote::privat";

// Logs the warning "personvern: mode not changed (<error>)" when giving a
// file or folder its owner-only mode failed; nothing on success.
void warn_mode_not_changed(const std::expected<void, std::error_code>& outcome);

// Writes the bytes whole as a private file (temporary file, 0600, full
// sync, rename); on failure the target is untouched.
std::expected<void, platform::FileError> write_private(const std::filesystem::path& path, std::string_view bytes);

// The file layer every private write of the meetings goes through (the real
// one unless a test installed a failing one; null restores it).
void set_file_layer(std::shared_ptr<platform::FileLayer> layer);
platform::FileLayer* file_layer();

// ---- hardening of older data ----------------------------------------------

inline constexpr std::string_view kMarker = ".personvern-1";

// Gives one entry its owner-only mode (folders 0700, anything else 0600),
// looked up without following a link; a link, a file with other names, a
// missing entry or one with the right permission bits already is left
// alone. Failures are silent.
void harden_path(const std::filesystem::path& path);
// The entry, then (for a folder) everything below it, depth first; links
// are neither followed nor changed.
void harden_tree(const std::filesystem::path& path);
// The start-up pass over the data folder: the fixed files and "mcp" at every
// start, "moter" and "recordings" until the marker ".personvern-1" exists.
void harden_private_files(const std::filesystem::path& data, bool harden_root);

}  // namespace sorvi::mote::privat
