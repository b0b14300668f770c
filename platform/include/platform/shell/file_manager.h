#pragma once
// Shows files selected in the user's file manager, through the session bus's
// org.freedesktop.FileManager1 ShowItems call.
#include <expected>
#include <filesystem>
#include <string>

namespace platform::shell {

// The error text when no file manager answered (no session bus, no service,
// or the call failed).
std::expected<void, std::string> show_items(const std::filesystem::path& file);

}  // namespace platform::shell
