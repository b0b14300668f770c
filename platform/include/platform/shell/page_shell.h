#pragma once
// The real shell: the page server, the windows, the main loop and the
// services pages may call. GTK with WebKitGTK when gtk_init_check finds a
// display (and `headless` is off), a headless loop otherwise.
//
//   auto shell = PageShell::build(std::move(config));   // on the main thread
//   return (*shell)->run();                              // Ready, setup, loop; the exit status
//
// Page calls named "plugin:<service>|<operation>" pass the permission
// authority with the calling window's label and the local origin (refused:
// "Command <key> not allowed by ACL"), then go to the service registered
// under the key ("not available" when none is). Every other name goes to
// the command handler ("Command <name> not found" when it does not know it).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "platform/shell/page_server.h"
#include "platform/shell/permissions.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// The environment switch naming the file where a headless shell writes its
// windows' launch addresses (mode 0600).
inline constexpr const char* kLaunchFileVariable = "VOKRA_SHELL_LAUNCH_FILE";

struct ServiceCall {
    std::string key;        // "plugin:fs|read_text_file"
    std::string service;    // "fs"
    std::string operation;  // "read_text_file"
    std::string label;      // the calling window
    nlohmann::json args;
    permissions::ScopeSet scope;  // command scopes of the matching grants and the service's global scope
};

class PageShell;
using ServiceHandler = std::function<void(PageShell&, const ServiceCall&, std::shared_ptr<Responder>)>;

struct PageShellConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::unique_ptr<AssetProvider> assets;
    std::shared_ptr<const permissions::Authority> authority;
    permissions::ScopeRoots roots;            // what $APPDATA and $RESOURCE stand for
    std::vector<std::string> asset_scope;     // path patterns for /asset/
    std::function<std::string(const std::string& page_key)> policy_for;
    std::string start_script;
    CommandHandler command_handler;
    std::function<void(Shell&, Window&, WindowEvent&)> on_window_event;
    std::function<std::expected<void, std::string>(Shell&)> setup;  // at Ready; an error ends the run
    std::function<void(Shell&, const RunEvent&)> on_run_event;
    bool headless = false;  // the headless loop even with a display
    std::optional<std::filesystem::path> launch_file;
    std::shared_ptr<Dialogs> dialogs;  // default: GTK's (none headless: refused)
    std::shared_ptr<Opener> opener;    // default: refuses
    bool debug_build = false;          // developer tools in the web views
    // The program's icon: every window's, and the About dialog's picture.
    std::optional<Image> icon;
};

class PageShell : public Shell {
public:
    static std::expected<std::unique_ptr<PageShell>, std::string> build(PageShellConfig config);
    // Sets, for this process, the variables the desktop's libraries read as
    // they start (build sets them too, where they are not set yet): called
    // at launch, before any thread runs. A variable added to the environment
    // while another thread reads it can crash that thread (the C library
    // frees the list it reads).
    static void prepare_environment();

    // Runs the loop on the calling (main) thread until exit(); the status.
    virtual int run() = 0;

    virtual PageServer& server() = 0;
    virtual const PageShellConfig& config() const = 0;
    virtual void register_service(std::string key, ServiceHandler handler) = 0;
    virtual ActivationPolicy activation_policy() const = 0;
};

// The services of the shell itself: dialogs, files, the opener, the process,
// events, application facts, paths, window and web-view queries and the
// permission checks (which Linux always grants). Registered by build().
void register_builtin_services(PageShell& shell);

// The start script every page loads first: the window token and the call and
// event helpers, the dialog hooks of alert and confirm, and the opener's
// handling of links that leave the page; `extra` (the system-language
// suggestion, say) follows.
std::string start_script(const std::string& extra);

}  // namespace platform::shell
