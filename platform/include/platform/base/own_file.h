#pragma once
// The stores the program writes whole (write_private_file) and reads back:
// a stranger's entry under a store's name (a symbolic link, a hard link) is
// left alone, and the store is kept beside it under the name own_place gives.
#include <expected>
#include <filesystem>
#include <functional>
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

// Earlier versions kept a file beside a stranger's entry as "<stem>-2<ext>",
// "<stem>-3<ext>" ...: names a store of records may give a record of its
// own. Says whether the plain file under such a name is the one kept for
// the store's name: any_earlier_kept for a store of one fixed name (no
// record is named so), a test of what the file holds for a store of records
// that can tell, none (an empty function) for one that cannot.
using EarlierKept = std::function<bool(const std::filesystem::path&)>;
bool any_earlier_kept(const std::filesystem::path&);

std::expected<std::string, FileError> read_own_file(const std::filesystem::path& path,
                                                    TakeBack take_back = TakeBack::yes,
                                                    const EarlierKept& earlier = any_earlier_kept);

// Once the stranger's entry is gone from `path` (and from its companions'
// names), the program's own file that own_place kept beside it comes back
// under the name, moved with its companions, never copied; so does a file
// an earlier version kept (`earlier`), and while the name is still held,
// that one moves to a kept name of own_place's. Where the name holds a file
// again, `path` is kept and the one beside it left as it is (said once in
// the process). What happened, for the log, or none when nothing moved.
std::optional<std::string> take_back_own_file(const std::filesystem::path& path,
                                              std::initializer_list<std::string_view> companions = {},
                                              const EarlierKept& earlier = any_earlier_kept);

// A data folder that is itself a symbolic link (a synced folder, say) is
// followed: where its files really go, for the log, or none for a folder of
// its own (or none at all).
std::optional<std::string> linked_folder(const std::filesystem::path& dir);

// write_private_file for a name another program reads (a desktop entry, the
// launch file): a stranger's link under it is replaced, never written through.
std::expected<void, FileError> replace_private_file(const std::filesystem::path& path, std::string_view data,
                                                    FileLayer* layer = nullptr);

}  // namespace platform
