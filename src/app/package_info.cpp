/*
 * Gives the product name and version from the page shell's configuration, or for any other shell
 * from the build's own, which is worked out once and kept.
 */
#include "app/package_info.h"

#include "context/app_config.h"
#include "platform/shell/page_shell.h"
#include "version.h"

namespace app {

PackageNames package_info(platform::shell::Shell& shell) {
    if (auto* page = dynamic_cast<platform::shell::PageShell*>(&shell))
        return {page->config().product_name, page->config().version};
    static const PackageNames built = [] {
        const auto config = context::build_app_config();
        return PackageNames{config.product_name.value_or("Vokra"), config.version.value_or(vokra::build_version())};
    }();
    return built;
}

}  // namespace app
