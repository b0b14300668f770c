#pragma once
// The product name and version the running shell was built with (the page
// shell's configuration), or the build's own when the shell is a double;
// and its settings.
#include <string>

#include "platform/shell/shell.h"
#include "settings/app_settings.h"

namespace app {

struct PackageNames {
    std::string product_name;
    std::string version;
};

PackageNames package_info(platform::shell::Shell& shell);

// The settings of the shell's settings host, or the defaults when there is
// none or it cannot be read.
settings::AppSettings settings_or_default(platform::shell::Shell& shell);

}  // namespace app
