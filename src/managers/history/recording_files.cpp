/*
 * Resolves a history row's stored file name through recordings::recording_path and logs the names
 * which that function refuses.
 */
#include "managers/history/recording_files.h"

#include "managers/history/app.h"
#include "platform/base/log.h"
#include "recordings/take_name.h"

namespace managers::history {

std::optional<std::filesystem::path> entry_recording(const std::filesystem::path& recordings_dir, std::int64_t id,
                                                     std::string_view file_name) {
    auto path = recordings::recording_path(recordings_dir, file_name);
    // The {:?} format quotes and escapes the name, so odd characters in it stay visible in the
    // log.
    if (!path)
        platform::log::warn(kLogTarget, "History entry {} has no recording: its file name {:?} is not a plain file name",
                            id, file_name);
    return path;
}

}  // namespace managers::history
