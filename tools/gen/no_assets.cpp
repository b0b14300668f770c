// An empty page table for the build's own programs that run before the
// pages are embedded.
#include "web/assets.h"

namespace web {

const platform::shell::WebAssetTable& embedded_assets() {
    static const platform::shell::WebAssetTable table{};
    return table;
}

}  // namespace web
