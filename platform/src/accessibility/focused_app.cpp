#include "platform/accessibility/focused_app.h"

namespace platform::accessibility {
namespace {

class LinuxFocusedApp final : public FocusedApp {
public:
    std::optional<std::int32_t> focused_pid(std::chrono::milliseconds) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<FocusedApp> system_focused_app() {
    static const auto focused = std::make_shared<LinuxFocusedApp>();
    return focused;
}

}  // namespace platform::accessibility
