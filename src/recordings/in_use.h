#pragma once
// The recordings in use: a take that is still being transcribed (its history
// row not stored yet) and the recording of a queued or running background
// job. One process-wide set, keyed by the file name inside the recordings
// folder; the retention sweep leaves every name in it alone, and a skipped
// file goes at a later sweep.
//
// A registration is an `InUse` object: the name is in use while one lives.
// Registrations count, so two holders of one name release it separately.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace recordings {

class InUse {
public:
    InUse() = default;
    // Registers `file_name` (a plain name in the recordings folder).
    explicit InUse(std::string file_name);
    InUse(InUse&& other) noexcept;
    InUse& operator=(InUse&& other) noexcept;
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { release(); }

    // Ends this registration now (nothing when it has ended).
    void release();
    bool active() const { return !name_.empty(); }
    const std::string& file_name() const { return name_; }

private:
    std::string name_;
};

bool is_in_use(std::string_view file_name);

enum class Removal { removed, in_use, missing };

// Unlinks dir/file_name unless the name is in use. The check and the unlink
// happen under the set's lock, so a registration that has returned is never
// overtaken by a sweep. A failed unlink (a folder in its place, no right) is
// the error.
std::expected<Removal, std::error_code> remove_unless_in_use(const std::filesystem::path& dir,
                                                             std::string_view file_name);

}  // namespace recordings
