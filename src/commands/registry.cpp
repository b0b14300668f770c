/*
 * Keeps a locked table from command name to body, fills it with the application's own commands and
 * with wrapped input-layer commands, and gives the shell a handler that looks names up in it. A
 * call enters through command_handler, which fetches the registry from the shell's state; the
 * registry copies the body out under its lock and runs it unlocked. The body answers through the
 * shared Responder, at once or from a task on another thread. Bodies made by body() turn an
 * argument fault into a rejection.
 */
#include "commands/registry.h"

#include "commands/input_commands.h"
#include "platform/base/runtime.h"

#include "logging/logging.h"
#include "main_window.h"
#include "portable/portable.h"
#include "settings/commands.h"
#include "settings/store.h"
#include "setup/setup.h"
#include "sorvi/settings/patch_command.h"
#include "sorvi/text_settings/commands.h"
#include "utils/cancel.h"

namespace commands {

namespace {

using json = nlohmann::json;
using platform::shell::Invocation;
using platform::shell::Responder;
using platform::shell::Shell;

// Throws instead of answering, so use it inside a body wrapped by body(), which catches the
// exception. A null value counts as mistyped, not as missing.
std::string text_arg(const Invocation& inv, const std::string& key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end()) throw std::invalid_argument(invalid_args(inv.name, key, "command " + inv.name + " missing required key " + key));
    if (!it->is_string()) throw std::invalid_argument(invalid_args(inv.name, key, "invalid type: expected a string"));
    return it->get<std::string>();
}

bool bool_arg(const Invocation& inv, const std::string& key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end()) throw std::invalid_argument(invalid_args(inv.name, key, "command " + inv.name + " missing required key " + key));
    if (!it->is_boolean()) throw std::invalid_argument(invalid_args(inv.name, key, "invalid type: expected a boolean"));
    return it->get<bool>();
}

// A SettingsHost must already be in the shell's state; the pointer is not tested here.
settings::SettingsHost& host(Shell& s) { return *s.state().get<settings::SettingsHost>(); }

// An answer given as JSON text (the settings layer's form).
void answer_text(std::shared_ptr<Responder> r, const std::expected<std::string, std::string>& v) {
    if (v) r->resolve_json_text(*v);
    else r->reject(v.error());
}

// Turns std::invalid_argument into a rejection and lets other exceptions pass on to the caller.
template <class F>
Body body(F f) {
    return [f](Shell& s, const Invocation& inv, std::shared_ptr<Responder> r) {
        try {
            f(s, inv, r);
        } catch (const std::invalid_argument& e) {
            r->reject(e.what());
        }
    };
}

std::shared_ptr<sorvi::settings::PatchHost> patch_host(Shell& s) {
    if (auto p = s.state().try_get<sorvi::settings::PatchHost>()) return p;
    auto p = std::make_shared<sorvi::settings::PatchHost>();
    p->settings = &host(s);
    s.state().manage(p);
    // Returns what the state holds and not the local p, so callers share the state's instance.
    return s.state().get<sorvi::settings::PatchHost>();
}

}  // namespace

std::string invalid_args(const std::string& command, const std::string& key, const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// A second add under the same name replaces the earlier body.
void Registry::add(std::string name, Body b) {
    std::lock_guard lk(mu_);
    bodies_[std::move(name)] = std::move(b);
}

// A true result says that the body ran, not that the command succeeded; on false nothing has been
// answered.
bool Registry::call(Shell& shell, const Invocation& inv, std::shared_ptr<Responder> r) const {
    Body b;
    {
        std::lock_guard lk(mu_);
        auto it = bodies_.find(inv.name);
        if (it == bodies_.end()) return false;
        // Copied so that the body runs after the lock is released: it may then use this registry
        // without a deadlock, and a replacement made meanwhile does not pull the function away.
        b = it->second;
    }
    b(shell, inv, std::move(r));
    return true;
}

void register_app_commands(Registry& reg) {
    reg.add("get_app_settings", body([](Shell& s, const Invocation&, auto r) { answer_text(r, settings::get_app_settings(host(s))); }));
    reg.add("get_default_settings", body([](Shell&, const Invocation&, auto r) { answer_text(r, settings::get_default_settings_text()); }));
    reg.add("change_post_process_api_key_setting", body([](Shell& s, const Invocation& inv, auto r) {
                auto done = settings::set_post_process_api_key(host(s), text_arg(inv, "providerId"), text_arg(inv, "apiKey"));
                done ? r->resolve(nullptr) : r->reject(done.error());
            }));
    reg.add("get_sorvi_settings", body([](Shell& s, const Invocation&, auto r) {
                answer_text(r, sorvi::settings::get_sorvi_settings(*patch_host(s)));
            }));
    reg.add("set_sorvi_settings", body([](Shell& s, const Invocation& inv, auto r) {
                auto it = inv.args.find("patch");
                // Presence is the one thing checked here; the patch may be any JSON value and goes
                // on as text.
                if (it == inv.args.end())
                    throw std::invalid_argument(invalid_args(inv.name, "patch", "command set_sorvi_settings missing required key patch"));
                answer_text(r, sorvi::settings::set_sorvi_settings_text(*patch_host(s), it->dump()));
            }));
    reg.add("get_slik_skriver_du", body([](Shell& s, const Invocation&, auto r) {
                auto v = sorvi::text_settings::get_slik_skriver_du_command(host(s));
                if (!v) return r->reject(v.error());
                r->resolve_json_text(strict_json::to_text(*v));
            }));
    reg.add("show_main_window_command", body([](Shell& s, const Invocation&, auto r) {
                show_main_window(s);
                r->resolve(nullptr);
            }));
    reg.add("cancel_operation", body([](Shell& s, const Invocation&, auto r) {
                utils::cancel_operation(s);
                r->resolve(nullptr);
            }));
    reg.add("is_portable", body([](Shell&, const Invocation&, auto r) { r->resolve(portable::is_portable()); }));
    reg.add("get_app_dir_path", body([](Shell&, const Invocation&, auto r) {
                auto d = portable::app_data_dir();
                d ? r->resolve(d->string()) : r->reject(d.error());
            }));
    reg.add("get_log_dir_path", body([](Shell&, const Invocation&, auto r) {
                auto d = portable::app_log_dir();
                d ? r->resolve(d->string()) : r->reject(d.error());
            }));
    reg.add("trigger_update_check", body([](Shell& s, const Invocation&, auto r) {
                s.events().emit("check-for-updates");
                r->resolve(nullptr);
            }));
    reg.add("change_debug_mode_setting", body([](Shell& s, const Invocation& inv, auto r) {
                const bool on = bool_arg(inv, "enabled");
                auto done = settings::update_settings(host(s), [on](settings::AppSettings& a) { a.debug_mode = on; });
                if (!done) return r->reject(done.error().message);
                // Comes after the save, so a failed save leaves the logger as it was.
                logging::set_debug_mode(on);
                r->resolve(nullptr);
            }));
}

void register_input_commands(Registry& reg) {
    for (const auto& [name, fn] : input_commands()) {
        const bool on_main = name == "initialize_input_simulator" || name == "initialize_shortcuts";
        reg.add(name, [on_main, fn](Shell& s, const Invocation& inv, std::shared_ptr<Responder> r) {
            // Looked up at each call, so the commands can be registered before the input layer
            // exists. The task shares ownership of the App and keeps it alive while it runs.
            auto app = s.state().try_get<input::App>();
            if (!app) return r->reject("the input layer is not ready");
            // The arguments and the label are copied, since the task may run after inv is gone.
            auto task = [app, fn, args = inv.args, label = inv.label, r] {
                auto v = fn(*app, args, label);
                v ? r->resolve(std::move(*v)) : r->reject(v.error());
            };
            if (on_main) {
                // A refused post means the task will not run, so this rejection is the answer the
                // page gets.
                if (!s.main_thread().post(task)) r->reject("the main thread has ended");
            } else {
                (void)platform::runtime().spawn_blocking(task);
            }
        });
    }
}

platform::shell::CommandHandler command_handler(Shell& shell) {
    // Captures the shell by reference, so the shell must outlive the handler. A state without a
    // registry gives false, the same as an unknown name.
    return [&shell](const Invocation& inv, std::shared_ptr<Responder> r) {
        auto reg = shell.state().try_get<Registry>();
        return reg && reg->call(shell, inv, std::move(r));
    };
}

}  // namespace commands
