/*
 * Runs a sidecar in a process of its own that ends by being killed, and reports the wrapper
 * shell's pid together with that of the shell's child.
 */
#include "sidecar_owner.h"

#include <unistd.h>

#include <cstdio>

#include "scripted_server.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace polish_test {

int sidecar_owner(std::span<const std::string> args) {
    if (args.size() < 5) return 2;
    polish::sidecar::SidecarOptions o;
    o.temp_dir = args[4];
    auto* sc = new polish::sidecar::Sidecar(std::move(o));  // never destroyed: the process is killed
    polish::sidecar::ServerSpec spec;
    spec.server = args[2];
    spec.model = args[3];
    sc->ensure_started(spec);
    if (!sc->wait_ready(std::chrono::seconds(60))) return 3;
    const pid_t shell = *sc->server_pid();
    pid_t server = 0;
    eventually([&] {
        auto c = children_of(shell);
        if (!c.empty()) server = c.front();
        return server != 0;
    });
    std::printf("%d %d\n", shell, server);
    // Without the flush the line could stay in the buffer of a piped stdout while the process
    // pauses.
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace polish_test
