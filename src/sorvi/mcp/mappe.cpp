/*
 * Names the mcp folder and creates it or corrects its mode, without an error return.
 */
#include "sorvi/mcp/mappe.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/base/private_file.h"
#include "sorvi/mote/privat.h"

namespace sorvi::mcp {

std::filesystem::path mcp_dir(const std::filesystem::path& data) { return data / "mcp"; }

void ensure_mcp_dir(const std::filesystem::path& data) {
    const auto dir = mcp_dir(data);
    if (!platform::create_private_dir(dir)) return;
    struct stat st{};
    // lstat looks at the entry itself, since chmod follows links and would change the mode of the
    // link's target.
    if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 07777) == 0700) return;
    if (::chmod(dir.c_str(), 0700) != 0)
        mote::privat::warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
}

}  // namespace sorvi::mcp
