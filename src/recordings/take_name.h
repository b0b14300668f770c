#pragma once
// Names of the recordings in the recordings folder. A dictation's take is
// "orvik-<unix second>.wav": one builder and one parser here serve the
// recorder, the transcription side and the retention sweep, which removes
// only names of exactly this shape. A take file is created exclusively; when
// the name of that second is taken, the next free second is used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recordings/in_use.h"

namespace recordings {

inline constexpr std::string_view kTakePrefix = "orvik-";
inline constexpr std::string_view kTakeSuffix = ".wav";

// "orvik-<second>.wav".
std::string take_name(std::int64_t unix_second);

// The second of a take name: "orvik-", one or more ASCII digits whose value
// fits a signed 64-bit number, ".wav". Anything else (a placeholder's
// "orvik-<n>-venter.wav", "orvik-.wav", a sign) is none.
std::optional<std::int64_t> parse_take_name(std::string_view name);

// A plain file name: not empty, one path component (no "/", no NUL), not "."
// or "..". Every name read from the database passes it before it is joined
// to the recordings folder.
bool is_plain_file_name(std::string_view name);

// dir/name for a plain name; none otherwise.
std::optional<std::filesystem::path> recording_path(const std::filesystem::path& dir, std::string_view name);

struct Take {
    std::string file_name;
    std::filesystem::path path;
    // Keeps the sweep away until the take's row is stored or its audio kept.
    InUse hold;
};

// Creates an empty take file (mode 0600, O_EXCL) in `dir` for `unix_second`
// or, when that name exists, for the next free second. The name is
// registered in use before the file exists. Errors name the path and errno.
std::expected<Take, std::string> create_take(const std::filesystem::path& dir, std::int64_t unix_second);

}  // namespace recordings
