/*
 * Answers what the program is called and how it is set up, preferring what the running shell holds
 * and falling back to built-in values.
 */
#include "app_facts/package_info.h"

#include "context/app_config.h"
#include "platform/shell/page_shell.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "version.h"

namespace app {

PackageNames package_info(platform::shell::Shell& shell) {
    if (auto* page = dynamic_cast<platform::shell::PageShell*>(&shell))
        return {page->config().product_name, page->config().version};
    // Built on the first call that needs it and reused; each missing config field gets its own
    // fallback.
    static const PackageNames built = [] {
        const auto config = context::build_app_config();
        return PackageNames{config.product_name.value_or("Vokra"), config.version.value_or(vokra::build_version())};
    }();
    return built;
}

settings::AppSettings settings_or_default(platform::shell::Shell& shell) {
    if (auto host = shell.state().try_get<settings::SettingsHost>())
        if (auto s = settings::try_get_settings(*host)) return *s;
    return settings::get_default_settings();
}

}  // namespace app
