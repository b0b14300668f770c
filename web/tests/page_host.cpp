// A page host for the page tests and the benchmark: the real page shell
// (embedded pages, grant table, services), headless, with the application's
// commands over the data folder of $XDG_DATA_HOME and three scripted ones:
//   echo {..}            answers its arguments
//   fail {text}          rejects with the text
//   emit {event, payload} emits the event to every window
// With DISPLAY set, the key and paste layer works on that X display (the
// shortcut section records through it).
// It writes the launch addresses to the file named by VOKRA_SHELL_LAUNCH_FILE
// and runs until it gets SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/input_layer.h"
#include "app_facts/resources.h"
#include "command_frame/handler.h"
#include "context/context.h"
#include "platform/shell/page_shell.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "web/assets.h"

int main() {
    auto ctx = context::generated_context(std::make_unique<platform::shell::TableAssetProvider>(web::embedded_assets()));
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        return 1;
    }
    auto data = portable::app_data_dir();
    if (!data) return 1;
    auto program = settings::open_program_settings(*data);

    platform::shell::PageShellConfig c;
    c.identifier = ctx->config.identifier;
    c.product_name = "Vokra";
    c.version = ctx->config.version.value_or("");
    c.authority = ctx->authority;
    c.roots = {*data, app::resource_dir()};
    c.asset_scope = ctx->config.app.asset_scope.allow;
    auto config = std::make_shared<context::AppConfig>(ctx->config);
    auto* assets = ctx->assets.get();
    c.policy_for = [assets, config](const std::string& key) {
        std::vector<std::string> scripts;
        for (const auto& h : assets->hash_sources_for(key)) scripts.emplace_back(h.text);
        return context::page_policy(*config, scripts, {});
    };
    c.assets = std::move(ctx->assets);
    c.start_script = platform::shell::start_script("");
    c.headless = true;
    if (const char* lf = std::getenv(platform::shell::kLaunchFileVariable)) c.launch_file = lf;
    platform::shell::Shell* handle = nullptr;
    std::unique_ptr<command_frame::Dispatcher> dispatcher;
    std::atomic<command_frame::Dispatcher*> handler{nullptr};
    c.command_handler = [&handle, &handler](const platform::shell::Invocation& inv, std::shared_ptr<platform::shell::Responder> r) {
        if (inv.name == "echo") return r->resolve(inv.args), true;
        if (inv.name == "fail") return r->reject(inv.args.value("text", std::string("failed"))), true;
        if (inv.name == "emit") {
            handle->events().emit_json(platform::shell::EventTarget::all(), inv.args.value("event", std::string("bench-event")),
                                       inv.args.value("payload", nlohmann::json()));
            r->resolve(nullptr);
            return true;
        }
        auto* d = handler.load();
        return d && d->handle(inv, std::move(r));
    };
    c.setup = [](platform::shell::Shell& s) -> std::expected<void, std::string> {
        platform::shell::WindowOptions o;
        o.label = "main";
        if (auto w = s.create_window(o); !w) return std::unexpected(w.error());
        o.label = "recording_overlay";
        o.page = "src/overlay/index.html";
        if (auto w = s.create_window(o); !w) return std::unexpected(w.error());
        return {};
    };
    auto built = platform::shell::PageShell::build(std::move(c));
    if (!built) {
        std::fprintf(stderr, "shell: %s\n", built.error().c_str());
        return 1;
    }
    auto& shell = **built;
    handle = &shell;
    shell.state().manage(std::make_shared<settings::SettingsHost>(program.host));
    const char* display = std::getenv("DISPLAY");
    app::install_input_layer(shell, app::system_input_facilities(display && *display));
    dispatcher = std::make_unique<command_frame::Dispatcher>(shell);
    handler.store(dispatcher.get());

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([&shell, set] {
        int sig = 0;
        sigwait(&set, &sig);
        shell.exit(0);
    }).detach();
    const int status = shell.run();
    dispatcher->stop();
    app::stop_input_layer(shell);
    return status;
}
