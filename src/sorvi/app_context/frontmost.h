#pragma once
// The frontmost application, its kind, and whether the focused application
// is one of the system's character or emoji pickers.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/accessibility/focused_app.h"
#include "platform/input/secure_input.h"
#include "platform/workspace/workspace.h"
#include "sorvi/app_context/app_kind.h"

namespace sorvi::app_context {

struct FrontmostApp {
    AppId app_id;
    std::optional<std::int32_t> pid;  // none when nothing is frontmost
    bool operator==(const FrontmostApp&) const = default;
};

struct FrontmostKind {
    FrontmostApp app;
    bool secure_input = false;
    AppKind kind = AppKind::annet;
};

inline constexpr std::chrono::milliseconds kPickerMessagingTimeout{200};

FrontmostApp frontmost_app(const platform::workspace::Workspace& workspace);
FrontmostApp frontmost_app();

// `annet` while secure keyboard entry is on or when the program itself is
// frontmost; otherwise the table's kind of the frontmost application.
FrontmostKind frontmost_kind(const platform::workspace::Workspace& workspace,
                             const platform::input::SecureInput& secure_input, const AppKindTable& table,
                             std::int32_t own_pid);
FrontmostKind frontmost_kind();

bool focused_app_is_picker(const platform::accessibility::FocusedApp& focus,
                           const platform::workspace::Workspace& workspace);
bool focused_app_is_picker();

}  // namespace sorvi::app_context
