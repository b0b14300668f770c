#pragma once
// The product name and version the running shell was built with (the page
// shell's configuration), or the build's own when the shell is a double.
#include <string>

#include "platform/shell/shell.h"

namespace app {

struct PackageNames {
    std::string product_name;
    std::string version;
};

PackageNames package_info(platform::shell::Shell& shell);

}  // namespace app
