#pragma once
// The embedded pages: every file under web/ (but its tests), keyed by "/" and
// its path relative to web/, such as "/index.html".
#include "platform/shell/assets.h"

namespace web {

const platform::shell::WebAssetTable& embedded_assets();

}  // namespace web
