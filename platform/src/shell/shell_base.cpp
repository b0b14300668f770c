/*
 * Runs the core of the page shell: it starts the page server, keeps the tables of windows,
 * services and asset directories, and answers the calls pages make. A call comes in through the
 * server's on_call hook, and dispatch passes it to a registered service once the grants admit it,
 * or to the configured command handler. start_server opens the set-up phase and ready closes it,
 * so they belong in that order. One mutex guards the tables and handler slots; it is released
 * before handlers run, since these call back into the shell. PageShell::build chooses between the
 * desktop and the headless shell.
 */
#include "shell_base.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop.h"
#include "platform/base/panic.h"
#include "platform/base/own_file.h"
#include "platform/base/thread.h"
#include "platform/system/process.h"

namespace platform::shell::detail {

namespace {

// Answers each dialog at once as if the user had declined. The callback must still be called,
// because the page's call stays open until it is: ask then resolves to false, open and save to
// null.
class RefusingDialogs final : public Dialogs {
public:
    void message(const MessageDialog&, std::function<void(bool)> done) override { done(false); }
    void open(const FileDialog&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        done(std::nullopt);
    }
    void save(const FileDialog&, std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
};

// Fails each request with the text dispatch also uses for a service that is not registered, so a
// page sees the same answer in both cases.
class RefusingOpener final : public Opener {
public:
    std::expected<void, std::string> open_url(const std::string&) override { return std::unexpected(text()); }
    std::expected<void, std::string> open_path(const std::string&) override { return std::unexpected(text()); }
    std::expected<void, std::string> reveal_item_in_dir(const std::string&) override { return std::unexpected(text()); }

private:
    static std::string text() { return "not available"; }
};

}  // namespace

std::shared_ptr<Dialogs> refusing_dialogs() { return std::make_shared<RefusingDialogs>(); }
std::shared_ptr<Opener> refusing_opener() { return std::make_shared<RefusingOpener>(); }

std::expected<void, std::string> ShellBase::start_server() {
    // Pages may call from the moment the server listens; until the set-up
    // has returned, calls that need its objects wait for them.
    state_.begin_setup();
    // dispatch uses the authority without a null check, so one must be in place before the server
    // can deliver a call.
    if (!config_.authority) config_.authority = std::make_shared<const permissions::Authority>();
    // An object already set wins over the configured one, and the refusing one is the last resort,
    // so services can use dialogs() without a null check. The opener below follows the same rule.
    if (!dialogs_) dialogs_ = config_.dialogs ? config_.dialogs : refusing_dialogs();
    if (!opener_) opener_ = config_.opener ? config_.opener : refusing_opener();
    PageServerConfig pc;
    // A plain pointer: config_ keeps the ownership, so the assets must stay in place as long as
    // the server runs.
    pc.assets = config_.assets.get();
    pc.policy_for = config_.policy_for;
    pc.start_script = config_.start_script.empty() ? start_script("") : config_.start_script;
    // This callback and the two below hold `this`, so the shell must outlive the server.
    pc.asset_allowed = [this](const std::filesystem::path& p) { return asset_allowed(p); };
    pc.on_call = [this](const Invocation& inv, std::shared_ptr<Responder> r) { dispatch(inv, std::move(r)); };
    pc.on_events_closed = [this](const std::string& label) {
        // Posted so that the handler runs on the main loop and not on the thread that noticed the
        // closing.
        main_thread().post([this, label] { run_handler(events_closed_handler_, label); });
    };
    auto server = PageServer::start(std::move(pc));
    if (!server) return std::unexpected(server.error());
    server_ = std::move(*server);
    events_.attach(server_.get());
    register_builtin_services(*this);
    return {};
}

void ShellBase::register_service(std::string key, ServiceHandler handler) {
    std::lock_guard lk(mu_);
    // Assignment, not insertion: a second registration under the same key replaces the first.
    services_[std::move(key)] = std::move(handler);
}

std::expected<void, std::string> ShellBase::allow_asset_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    // asset_allowed compares canonical paths, so the directory is stored in that form too: if
    // /srv/a links to /data/a, /data/a is kept. The directory must exist already, otherwise the
    // error is returned and nothing is added.
    auto canon = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected("cannot allow " + dir.string() + ": " + ec.message());
    std::lock_guard lk(mu_);
    asset_dirs_.push_back(canon);
    return {};
}

bool ShellBase::asset_allowed(const std::filesystem::path& canonical) const {
    permissions::ScopeSet scope;
    for (const auto& p : config_.asset_scope) scope.allow.push_back({{"path", p}});
    {
        std::lock_guard lk(mu_);
        for (const auto& d : asset_dirs_) scope.allow.push_back({{"path", d.string() + "/**"}});
    }
    return permissions::path_in_scope(scope, canonical, config_.roots);
}

std::shared_ptr<Window> ShellBase::window(std::string_view label) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> ShellBase::window_labels() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [l, _] : windows_) out.push_back(l);
    return out;
}

void ShellBase::add_window(std::shared_ptr<Window> w) {
    std::lock_guard lk(mu_);
    // std::move is only a cast; `w` is emptied inside the assignment, after label() has been read
    // for the key. `w` must not be null, and a window with the same label is replaced.
    windows_[w->label()] = std::move(w);
}

void ShellBase::remove_window(const std::string& label) {
    {
        std::lock_guard lk(mu_);
        windows_.erase(label);
    }
    // Done after the lock is released. The server is absent if it was not started.
    if (server_) server_->unregister_window(label);
}

void ShellBase::set_menu_event_handler(std::function<void(Shell&, const std::string& id)> handler) {
    std::lock_guard lk(mu_);
    menu_handler_ = std::move(handler);
}

void ShellBase::set_page_events_closed_handler(std::function<void(Shell&, const std::string& label)> handler) {
    std::lock_guard lk(mu_);
    events_closed_handler_ = std::move(handler);
}

void ShellBase::run_handler(const std::function<void(Shell&, const std::string&)>& slot, const std::string& arg) {
    std::function<void(Shell&, const std::string&)> h;
    {
        std::lock_guard lk(mu_);
        // The slot is a reference to a member that a setter may change, so it is copied under the
        // lock and the copy is run without it. The handler may then call window() or set a new
        // handler, both of which take this lock. What it throws is reported and does not reach the
        // main loop.
        h = slot;
    }
    if (!h) return;
    try {
        h(*this, arg);
    } catch (...) {
        report_panic(current_panic_info());
    }
}

void ShellBase::menu_event(const std::string& id) { run_handler(menu_handler_, id); }

void ShellBase::deliver_window_event(Window& w, WindowEvent& e) {
    if (!config_.on_window_event) return;
    try {
        config_.on_window_event(*this, w, e);
    } catch (...) {
        report_panic(current_panic_info());
    }
}

bool ShellBase::ready() {
    // Calls held for the set-up go on once it has returned, whatever came of it.
    struct SetupDone {
        ManagedState& st;
        ~SetupDone() { st.end_setup(); }
    };
    {
        // The inner block ends before the Ready event, so held calls are released first. The
        // destructor does it on each way out: success, the early return, and a throw from the
        // set-up.
        SetupDone done{state_};
        if (config_.setup) {
            auto r = config_.setup(*this);
            if (!r) {
                log::error(kShellTarget, "setup failed: {}", r.error());
                std::fprintf(stderr, "%s\n", r.error().c_str());
                // On this path no Ready event is sent, and false tells the caller that the set-up
                // failed.
                exit_code_ = 101;
                return false;
            }
        }
    }
    if (config_.on_run_event) config_.on_run_event(*this, {RunEvent::Kind::Ready, 0});
    return true;
}

void ShellBase::write_launch_file() {
    if (!config_.launch_file) return;
    // `windows` starts as an object so that it is written as {} when no window has a launch
    // address; windows without one are left out. Needs a started server.
    nlohmann::json j = {{"origin", server_->origin()}, {"windows", nlohmann::json::object()}};
    for (const auto& label : window_labels())
        if (auto url = server_->launch_url(label)) j["windows"][label] = *url;
    if (auto r = replace_private_file(*config_.launch_file, j.dump()); !r)
        log::error(kShellTarget, "the launch addresses could not be written to {}: {}", config_.launch_file->string(),
                   r.error().message);
}

void ShellBase::run_exit_event(int code) {
    if (config_.on_run_event) {
        // A throw here is reported and goes no further, so it cannot interrupt the exit under way.
        try {
            config_.on_run_event(*this, {RunEvent::Kind::Exit, code});
        } catch (...) {
            report_panic(current_panic_info());
        }
    }
}

void ShellBase::dispatch(const Invocation& inv, std::shared_ptr<Responder> responder) {
    try {
        if (inv.name.starts_with("plugin:")) {
            const auto bar = inv.name.find('|');
            if (bar == std::string::npos) return responder->reject(permissions::not_allowed_text(inv.name));
            ServiceCall call;
            call.key = inv.name;
            // For "plugin:fs|read_dir" the bar is at 9: the service is the 2 characters from 7,
            // "fs", and the operation starts at 10, "read_dir".
            call.service = inv.name.substr(7, bar - 7);
            call.operation = inv.name.substr(bar + 1);
            call.label = inv.label;
            call.args = inv.args;
            // The grants are asked before the table, so a page without a grant gets the same
            // refusal whether or not the service exists.
            auto grants = config_.authority->admit(inv.name, inv.label, "", permissions::CallOrigin{});
            if (!grants) return responder->reject(permissions::not_allowed_text(inv.name));
            call.scope = config_.authority->scope_for(call.service, *grants);
            ServiceHandler handler;
            {
                std::lock_guard lk(mu_);
                auto it = services_.find(inv.name);
                // Copied under the lock and called after it, because handlers take the same lock
                // through window() and window_labels().
                if (it != services_.end()) handler = it->second;
            }
            if (!handler) return responder->reject("not available");
            // The handler gets a copy: when it throws, the call is still
            // answered through this one (a later answer is ignored).
            return handler(*this, call, responder);
        }
        // The command handler returns false for a name it does not know, and having no handler
        // counts the same.
        if (!config_.command_handler || !config_.command_handler(inv, responder))
            responder->reject("Command " + inv.name + " not found");
    } catch (const std::invalid_argument& e) {
        // This type and the JSON exceptions derive from std::exception, so their branches must
        // stand before the general one to keep the "invalid args" prefix.
        responder->reject(std::string("invalid args: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        // An argument of the wrong type, read by the handler.
        responder->reject(std::string("invalid args: ") + e.what());
    } catch (const std::exception& e) {
        // A service's own failure (a file that cannot be read, a window
        // that is not there) is the call's answer, not a fault.
        log::warn(kShellTarget, "{} failed: {}", log::quoted(inv.name), log::one_line(e.what(), 512));
        responder->reject(std::string(e.what()));
    } catch (...) {
        report_panic(current_panic_info());
        responder->reject(current_exception_text());
    }
}

void ShellBase::restart() {
    // The same program with the same arguments, started once this process has
    // ended (so that it does not hand itself to this instance), detached.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    system::SpawnRequest req;
    req.program = "/bin/sh";
    // The word after the script becomes $0 and the process id $1. The loop waits until that
    // process is gone, shift drops the id, and exec runs what is left, the program and its
    // arguments.
    req.args = {"-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"", "vokra-restart",
                std::to_string(::getpid())};
    auto exe = system::launch_executable();
    std::string cur;
    bool first = true;
    for (char c : ss.str()) {
        if (c != '\0') {
            cur += c;
            continue;
        }
        // Each argument in cmdline ends with a zero byte, so one is added per zero, empty ones
        // included, and nothing is left over after the loop. The first is replaced by the launch
        // executable when that is known.
        req.args.push_back(first && exe ? exe->string() : cur);
        first = false;
        cur.clear();
    }
    if (auto r = system::process_spawner().spawn_detached(req); !r)
        log::error(kShellTarget, "restart failed: the program could not be started again ({})", r.error().message());
    // Last, as the helper waits for this process to end before it starts the program.
    exit(0);
}

}  // namespace platform::shell::detail

namespace platform::shell {

void PageShell::prepare_environment() { detail::prepare_desktop_environment(); }

std::expected<std::unique_ptr<PageShell>, std::string> PageShell::build(PageShellConfig config) {
    // The display is probed only when the configuration does not ask for headless, and the absence
    // of one is logged and not treated as an error.
    if (!config.headless) {
        if (detail::display_reachable()) return detail::build_desktop(std::move(config));
        log::info(detail::kShellTarget, "no display; the shell runs headless");
    }
    return detail::build_headless(std::move(config));
}

}  // namespace platform::shell
