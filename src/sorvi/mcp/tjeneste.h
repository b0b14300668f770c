#pragma once
// The page's commands of the context server: the assistant card and the
// team folders.
#include <memory>

#include "command_frame/services.h"
#include "sorvi/mcp/mcp.h"
#include "sorvi/mcp/team.h"

namespace sorvi::mcp {

std::shared_ptr<ContextServerService> make_context_service(McpApp app, team::TeamApp team_app);

}  // namespace sorvi::mcp
