/*
 * Times one run of the command catalogue's builder, which fills a type registry and returns the
 * command list, then logs both sizes and the duration in microseconds.
 */
#include "commands/start_catalogue.h"

#include "platform/base/log.h"

namespace app {

BuiltCatalogue build_catalogue() {
    BuiltCatalogue b;
    const auto start = std::chrono::steady_clock::now();
    b.commands = commands::command_catalogue(b.registry);
    b.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    platform::log::debug("orvik_app_lib", "Command catalogue: {} commands, {} types in {} µs", b.commands.size(),
                         b.registry.size(), b.took.count());
    return b;
}

}  // namespace app
