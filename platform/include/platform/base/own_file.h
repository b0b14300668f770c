#pragma once
// The stores the program writes whole (write_private_file) and reads back:
// a stranger's entry under a store's name (a symbolic link, a hard link) is
// left alone, and the store is kept beside it under the name own_place gives.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/private_file.h"

namespace platform {

// The file write_private_file keeps for `path` (own_place), read without
// following a link; ENOENT when there is none yet, ELOOP when no name is
// left. With TakeBack::yes the file kept beside a name that is free again
// first comes back under it (take_back_own_file, logged).
enum class TakeBack { yes, no };
std::expected<std::string, FileError> read_own_file(const std::filesystem::path& path,
                                                    TakeBack take_back = TakeBack::yes);

// Once the stranger's entry is gone from `path` (and from its companions'
// names), the program's own file that own_place kept beside it comes back
// under the name, moved with its companions, never copied. Where both are
// there, `path` is kept and the one beside it left as it is (said once in
// the process). What happened, for the log, or none when there was nothing
// to take back.
std::optional<std::string> take_back_own_file(const std::filesystem::path& path,
                                              std::initializer_list<std::string_view> companions = {});

// write_private_file for a name another program reads (a desktop entry, the
// launch file): a stranger's link under it is replaced, never written through.
std::expected<void, FileError> replace_private_file(const std::filesystem::path& path, std::string_view data,
                                                    FileLayer* layer = nullptr);

}  // namespace platform
