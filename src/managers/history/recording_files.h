#pragma once
// The recording of a history row. A row's `file_name` comes from the
// database, so a damaged or imported row could name a path outside the
// recordings folder: only a plain file name is joined to the folder, and a
// row with any other name has no recording (nothing is read or removed).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace managers::history {

// recordings_dir/file_name for a plain name; otherwise none, and the
// warning "History entry <id> has no recording: its file name <name> is not
// a plain file name".
std::optional<std::filesystem::path> entry_recording(const std::filesystem::path& recordings_dir, std::int64_t id,
                                                     std::string_view file_name);

}  // namespace managers::history
