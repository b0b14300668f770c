#pragma once
// The application's page commands until the command dispatcher replaces
// this: a table of names, each with a body that answers one call. Other
// parts register their commands here (the table lives in the managed state).
// Argument keys arrive in camelCase.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell/shell.h"

namespace commands {

using Body = std::function<void(platform::shell::Shell&, const platform::shell::Invocation&,
                                std::shared_ptr<platform::shell::Responder>)>;

class Registry {
public:
    void add(std::string name, Body body);
    // Runs the named command; false for an unknown name.
    bool call(platform::shell::Shell& shell, const platform::shell::Invocation& inv,
              std::shared_ptr<platform::shell::Responder> r) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Body, std::less<>> bodies_;
};

// The commands of this build: settings (the masked page form, defaults, the
// product settings patch, the write-only API key, «Slik skriver du»), the
// main window, cancellation, the folders and portable mode, the log level and
// debug mode, and the update-check request.
void register_app_commands(Registry& r);

// The keyboard, shortcut and paste commands over the input layer's handle in
// the shell's state: the two initialisations on the main thread, the rest on
// the blocking pool. Before the handle exists they fail with
// "the input layer is not ready".
void register_input_commands(Registry& r);

// The shell's command handler over the registry in the shell's state.
platform::shell::CommandHandler command_handler(platform::shell::Shell& shell);

// "invalid args `<key>` for command `<name>`: ..." for a missing or mistyped argument.
std::string invalid_args(const std::string& command, const std::string& key, const std::string& why);

}  // namespace commands
