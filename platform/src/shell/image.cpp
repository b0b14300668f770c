// PNG files through the desktop module's decoder (gdk-pixbuf's PNG loader).
#include "desktop.h"

namespace platform::shell {

std::expected<Image, std::string> decode_png_file(const std::filesystem::path& path) {
    auto m = detail::desktop_module();
    if (!m) return std::unexpected(m.error());
    return (*m)->decode_png_file(path);
}

}  // namespace platform::shell
