#pragma once
// What the GTK shell and the headless shell share: state, events, the page
// server, the service registry and the routing of page calls.
#include <map>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/panic.h"
#include "platform/shell/page_shell.h"

namespace platform::shell::detail {

inline constexpr std::string_view kShellTarget = "platform::shell";

class ShellEvents final : public EventEmitter {
public:
    void attach(PageServer* server) { server_ = server; }
    void emit_json(const EventTarget& target, std::string_view name, nlohmann::json payload) override {
        if (server_) server_->send_event(target, name, payload);
        listeners_.dispatch(name, payload);
    }
    ListenerId listen_json(std::string name, Listener fn) override { return listeners_.add(std::move(name), std::move(fn)); }
    void unlisten(ListenerId id) override { listeners_.remove(id); }

private:
    PageServer* server_ = nullptr;
    ListenerSet listeners_;
};

class ShellBase : public PageShell {
public:
    explicit ShellBase(PageShellConfig config) : config_(std::move(config)) {}

    // Starts the page server and registers the built-in services.
    std::expected<void, std::string> start_server();

    ManagedState& state() override { return state_; }
    EventEmitter& events() override { return events_; }
    PageServer& server() override { return *server_; }
    const PageShellConfig& config() const override { return config_; }
    void register_service(std::string key, ServiceHandler handler) override;
    std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& dir) override;
    Dialogs& dialogs() override { return *dialogs_; }
    Opener& opener() override { return *opener_; }
    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    ActivationPolicy activation_policy() const override { return policy_; }
    void restart() override;
    void set_menu_event_handler(std::function<void(Shell&, const std::string& id)> handler) override;
    void set_page_events_closed_handler(std::function<void(Shell&, const std::string& label)> handler) override;
    void set_about_panel(AboutPanel panel) override {
        std::lock_guard lk(mu_);
        about_ = std::move(panel);
    }

protected:
    // Routes one checked page call.
    void dispatch(const Invocation& inv, std::shared_ptr<Responder> responder);
    bool asset_allowed(const std::filesystem::path& canonical) const;
    void add_window(std::shared_ptr<Window> w);
    void remove_window(const std::string& label);
    void deliver_window_event(Window& w, WindowEvent& e);
    // Runs the setup hook and the Ready run event; false when setup failed.
    bool ready();
    void run_exit_event(int code);
    // Hands a chosen menu-bar item to the handler (main thread).
    void menu_event(const std::string& id);
    // {"origin": ..., "windows": {label: launch address}} to the launch
    // file, when there is one; each address opens its page once.
    void write_launch_file();

    PageShellConfig config_;
    ManagedState state_;
    ShellEvents events_;
    std::unique_ptr<PageServer> server_;
    std::shared_ptr<Dialogs> dialogs_;
    std::shared_ptr<Opener> opener_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    int exit_code_ = 0;

    mutable std::mutex mu_;
    std::map<std::string, ServiceHandler> services_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::vector<std::filesystem::path> asset_dirs_;
    // Runs the handler a slot holds (copied under the lock), a panic reported.
    void run_handler(const std::function<void(Shell&, const std::string&)>& slot, const std::string& arg);
    std::function<void(Shell&, const std::string&)> menu_handler_;
    std::function<void(Shell&, const std::string&)> events_closed_handler_;
    AboutPanel about_;
};

std::expected<std::unique_ptr<PageShell>, std::string> build_headless(PageShellConfig config);

// Dialogs and opener that refuse (no display, or none configured).
std::shared_ptr<Dialogs> refusing_dialogs();
std::shared_ptr<Opener> refusing_opener();

}  // namespace platform::shell::detail
