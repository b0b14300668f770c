#pragma once
// The test program's misbehaving clipboard owner
// (platform::testing::UnrulyClipboardOwner) as a process of its own, as the
// user's other program is, on the display its environment names:
//
//   <exe> --unruly-clipboard-owner <x11|x11-primary|wayland> <stalls|trickles|huge|silent> <text> <file>
//
// The file holds "owns" once it holds the clipboard, and "lost" once another
// program took it. It runs until it is killed. UnrulyOwnerChild starts it.
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/testing/unruly_clipboard_owner.h"
#include "road/role_child.h"

namespace road {

inline constexpr const char* kUnrulyOwnerRole = "--unruly-clipboard-owner";
int unruly_owner_child(std::span<const std::string> args);

class UnrulyOwnerChild {
public:
    using Server = platform::testing::UnrulyClipboardOwner::Server;
    // `env`: the session it runs in (its display).
    UnrulyOwnerChild(platform::testing::Unruly how, Server server, const std::string& text,
                     const std::map<std::string, std::optional<std::string>>& env = {});
    // It holds the clipboard (false: it could not take it, and why()).
    bool ok() const { return child_.ok(); }
    const std::string& why() const { return child_.why(); }
    // Another program took the clipboard from it.
    bool lost() const;

private:
    platform::testing::TempDir dir_{"vokra-unruly-owner"};
    RoleChild child_;
};

}  // namespace road
