/*
 * Runs a misbehaving clipboard owner as a separate process and lets the test follow it. The
 * constructor launches the role with six arguments; the child takes the clipboard, then serves it
 * in an endless loop. The two sides share one state file, which the child writes and lost() reads.
 */
#include "road/unruly_owner_child.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/base/private_file.h"

namespace road {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using namespace std::chrono_literals;

int unruly_owner_child(std::span<const std::string> args) {
    // Program name, role, server, behaviour, text and state file, in the constructor's order.
    if (args.size() != 6) return 2;
    const auto how = pt::unruly_of(args[3]);
    if (!how) return 2;
    using Server = pt::UnrulyClipboardOwner::Server;
    const Server server = args[2] == "wayland" ? Server::wayland : args[2] == "x11-primary" ? Server::x11_primary : Server::x11;
    auto owner = pt::UnrulyClipboardOwner::start(*how, server, args[4]);
    if (!owner) {
        std::fprintf(stderr, "%s\n", owner.error().c_str());
        return 1;
    }
    const fs::path file = args[5];
    (void)platform::write_private_file(file, "owns");
    for (bool told = false;;) {
        (*owner)->serve_for(100ms);
        // told turns true only when the write succeeds, so a failed write is tried again after the
        // next 100 ms round.
        if ((*owner)->lost() && !told) told = platform::write_private_file(file, "lost").has_value();
    }
}

// dir_ is declared before child_, so its path exists when child_ is built from it.
UnrulyOwnerChild::UnrulyOwnerChild(pt::Unruly how, Server server, const std::string& text,
                                   const std::map<std::string, std::optional<std::string>>& env)
    : child_("the clipboard's owner",
             {"app_tests", kUnrulyOwnerRole, server == Server::wayland ? "wayland" : server == Server::x11_primary ? "x11-primary" : "x11", pt::name_of(how), text,
              (dir_.path() / "state").string()},
             dir_.path() / "state", dir_.path() / "stderr", pt::EnvChanges(env.begin(), env.end())) {}

// A missing or unreadable file counts as not lost.
bool UnrulyOwnerChild::lost() const { return platform::read_file(dir_.path() / "state").value_or("") == "lost"; }

}  // namespace road
