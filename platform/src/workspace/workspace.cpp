#include "platform/workspace/workspace.h"

namespace platform::workspace {
namespace {

class LinuxWorkspace final : public Workspace {
public:
    std::optional<RunningApp> frontmost_application() const override { return std::nullopt; }
    std::optional<RunningApp> running_application(std::int32_t) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<Workspace> system_workspace() {
    static const auto workspace = std::make_shared<LinuxWorkspace>();
    return workspace;
}

}  // namespace platform::workspace
