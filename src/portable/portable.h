#pragma once
// Portable mode: a "portable" marker beside the executable moves every data
// file into the "Data" folder beside it. Decided once per process.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/environment.h"

namespace portable {

inline constexpr std::string_view kMagic = "Orvik Portable Mode";

struct Decision {
    std::optional<std::filesystem::path> data_dir;  // absent: not portable
    std::string messages;                           // lines for standard error
};

// One decision for the executable at `exe_path`; sets `HF_HOME` in `env`
// when portable. Does not remember anything.
Decision decide(const std::optional<std::filesystem::path>& exe_path, platform::system::Environment& env);

// The process-wide decision, made on the first call (its messages go to
// standard error); later calls return the same answer.
const std::optional<std::filesystem::path>& portable_data_dir();

// True once the decision has been made and found a portable folder.
bool is_portable();

// The data folder: the portable one when decided so, else the shell's
// per-user folder for the application.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The log folder: "logs" in the portable folder, else the shell's.
std::expected<std::filesystem::path, std::string> app_log_dir();

}  // namespace portable
