#pragma once
// The test program's clipboard-manager role: the test fake clipboard
// manager (platform::testing::X11ClipboardManager) as a process of its own,
// as a user's clipboard manager is, on the display $DISPLAY names.
//
//   <exe> --x11-clipboard-manager <again, ms> <file>
//
// Each text it reads is appended to the file, NUL-terminated; the file is
// made (empty) once it watches the clipboard. It runs until it is killed.
// ClipboardManagerChild starts it and reads the file back.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "road/role_child.h"

namespace road {

inline constexpr const char* kClipboardManagerRole = "--x11-clipboard-manager";
int clipboard_manager_child(std::span<const std::string> args);

class ClipboardManagerChild {
public:
    explicit ClipboardManagerChild(std::chrono::milliseconds again);
    // It watches the clipboard (false: it could not start, and why()).
    bool ok() const { return child_.ok(); }
    const std::string& why() const { return child_.why(); }
    // The texts it read, in order.
    std::vector<std::string> texts() const;

private:
    platform::testing::TempDir dir_{"vokra-clipboard-manager"};
    RoleChild child_;
};

}  // namespace road
