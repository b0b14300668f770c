#include "sorvi/mcp/server.h"

#include <cstdio>

namespace sorvi::mcp::server {

int run(const std::optional<std::filesystem::path>&) {
    std::fputs("error: the MCP context server cannot serve yet: this build has no meeting tools\n", stderr);
    return 1;
}

}  // namespace sorvi::mcp::server
