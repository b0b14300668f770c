#include "setup/app_setup.h"

#include <thread>

#include "app_hooks/hooks.h"
#include "app_menu/app_menu.h"
#include "app/input_layer.h"
#include "app_hooks/start_gate.h"
#include "cli/headless.h"
#include "main_window.h"
#include "managers/audio/recording_manager.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/input/desktop.h"
#include "portable/portable.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "setup/setup.h"
#include "signal_handle.h"
#include "sorvi/oppstart/start.h"
#include "sorvi/oppstart/visibility.h"
#include "tray/tray.h"
#include "utils/held_work.h"

namespace setup {

namespace {

using platform::shell::Shell;
constexpr std::string_view kTarget = "orvik_app_lib";
// The longest the work left for after the first view waits for it.
constexpr std::chrono::seconds kFirstViewBound{30};
// The main window's title until its page names the view it shows.
constexpr std::string_view kMainWindowTitle = "Vokra";

std::string debug_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
    return out + "]";
}

std::shared_ptr<app::AppHooks> hooks_of(Shell& shell) {
    auto h = shell.state().try_get<app::AppHooks>();
    if (!h) {
        shell.state().manage(std::make_shared<app::AppHooks>(app::stand_in_hooks()));
        h = shell.state().get<app::AppHooks>();
    }
    return h;
}

settings::AppSettings current_settings(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    return host ? settings::get_settings(*host) : settings::AppSettings{};
}

// The compute devices, once, on a thread of their own (the list is dropped).
void log_compute_devices(Shell& shell) {
    auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>();
    if (!tm) return;
    platform::spawn_named("compute-devices", [tm] {
        tm->log_compute_devices();
        (void)tm->available_accelerators();
    }).detach();
}

std::expected<void, std::string> short_branch(Shell& shell, const SetupContext& ctx, app::AppHooks& hooks) {
    if (auto r = hooks.managers->create_model_manager(shell); !r)
        return std::unexpected("Failed to initialize model manager: " + r.error());
    auto tm = hooks.managers->create_transcription_manager(shell);
    if (!tm) return std::unexpected("Failed to initialize transcription manager: " + tm.error());
    (*tm)->log_compute_devices();
    shell.state().manage(*tm);
    // A job's text takes the dictation's road: the word lists and polish
    // (the speed test's prewarm included) reach the program as they do at a
    // desktop start.
    if (auto product = shell.state().try_get<sorvi::oppstart::ProductServices>()) {
        product->set_text_app(shell);
        product->set_polish_app(shell);
    }
    platform::spawn_named("headless-cli", [&shell, args = ctx.args] { cli::headless_thread(shell, args); }).detach();
    return {};
}

// The window hears of every store found damaged (those read before it
// too), while the shell lives.
struct DamagedStoreTeller {
    explicit DamagedStoreTeller(platform::shell::EventEmitter& events) {
        platform::damaged::set_teller([&events](const platform::damaged::Report& r) {
            events.emit(platform::damaged::kEvent, platform::damaged::event_payload(r));
        });
    }
    ~DamagedStoreTeller() { platform::damaged::set_teller(nullptr); }
    DamagedStoreTeller(const DamagedStoreTeller&) = delete;
    DamagedStoreTeller& operator=(const DamagedStoreTeller&) = delete;
};

// C1 to C17.
std::expected<void, std::string> core_init(Shell& shell, const SetupContext& ctx, app::AppHooks& hooks) {
    shell.state().manage(std::make_shared<DamagedStoreTeller>(shell.events()));
    if (auto r = hooks.managers->create_model_manager(shell); !r)
        return std::unexpected("Failed to initialize model manager: " + r.error());
    auto tm = hooks.managers->create_transcription_manager(shell);
    if (!tm) return std::unexpected("Failed to initialize transcription manager: " + tm.error());

    // Registered before the recorder: the recorder's samples feed its live consumers.
    shell.state().manage(*tm);
    const auto s = current_settings(shell);
    auto audio = hooks.managers->create_audio_manager(shell, s.always_on_microphone);
    if (!audio && s.always_on_microphone) {
        // An always-on microphone that cannot open does not end the program:
        // this run records on demand, and the page is told.
        platform::log::error("orvik_app_lib::managers::audio",
                             "The always-on microphone could not be opened ({}); recording on demand for this run",
                             audio.error());
        shell.events().emit("microphone-unavailable", nlohmann::json{{"error", audio.error()}});
        audio = hooks.managers->create_audio_manager(shell, false);
    }
    if (!audio) return std::unexpected("Failed to initialize recording manager: " + audio.error());
    shell.state().manage(*audio);
    if (auto r = hooks.managers->start_history(shell); !r)
        return std::unexpected("Failed to initialize history manager: " + r.error());
    hooks.tray->register_state(shell);
    if (auto r = hooks.managers->create_job_queue(shell); !r)
        return std::unexpected("Failed to start the transcription job thread");

    if (auto r = sorvi::oppstart::start(shell); !r) return std::unexpected(r.error());

    if (auto r = hooks.tray->build(shell); !r) return std::unexpected("Failed to build the tray icon: " + r.error());
    hooks.tray->sync(shell);
    if (!current_settings(shell).show_tray_icon) hooks.tray->apply(shell, false);
    shell.events().listen("history-update-payload", [&shell, h = &hooks](const nlohmann::json&) { h->tray->sync(shell); });
    hooks.login_item->sync(shell, current_settings(shell).autostart_enabled);
    // The pill's window (a web process of its own) after the main window's first view.
    shell.state().get<utils::HeldWork>()->add([&shell, h = &hooks] {
        if (shell.main_thread().is_main_thread()) h->overlay->create(shell);
        else shell.main_thread().post([&shell, h] { h->overlay->create(shell); });
    });
    hooks.services->create_dictation(shell);
    return {};
}

}  // namespace

platform::shell::WindowOptions main_window_options(const std::optional<std::filesystem::path>& portable_data_dir) {
    platform::shell::WindowOptions o;
    o.label = std::string(kMainWindowLabel);
    o.page = "/";
    o.title = std::string(kMainWindowTitle);
    o.width = 1100;
    o.height = 720;
    o.min_size = std::pair{800, 600};
    o.background = std::array<std::uint8_t, 4>{238, 241, 232, 255};
    o.visible = false;
    if (portable_data_dir) o.data_dir = *portable_data_dir / "webview";
    return o;
}

sorvi::oppstart::StartupInputs startup_inputs(const settings::AppSettings& s, const cli::CliArgs& args,
                                              app::AppHooks& hooks) {
    const auto& login = sorvi::oppstart::login_launch([&hooks] { return hooks.login_item->enabled(); });
    sorvi::oppstart::StartupInputs in{s.start_hidden, s.onboarding_completed, s.show_tray_icon, args.start_hidden,
                                      args.no_tray, args.login_item, login,
                                      sorvi::oppstart::force_window_visible(true, true, hooks.run->flytt_reason())};
    in.option_take = cli::take_command(args);
    return in;
}

namespace {

// The main window, its page loading in its own process, and the login
// start's window decision: shown, or kept hidden.
std::expected<void, std::string> make_main_window(Shell& shell, const SetupContext& ctx, app::AppHooks& hooks,
                                                  const settings::AppSettings& s,
                                                  sorvi::oppstart::WindowDecision& decision) {
    auto win = shell.create_window(main_window_options(portable::portable_data_dir()));
    if (!win) return std::unexpected(win.error());
    (void)(*win)->set_zoom(app_menu::window_zoom(s.sorvi.vindu.zoom));
    (void)(*win)->center();
    hooks.tray->install_app_menu(shell);
    hooks.windows->pin_main_window_appearance(shell, s.theme);
    // Login start and the window decision need none of the managers: the
    // window's first frame (its navigation and the view's heading) needs
    // none of them, and the calls its view makes wait for the start-up's end.
    const auto& login = sorvi::oppstart::login_launch([&hooks] { return hooks.login_item->enabled(); });
    sorvi::oppstart::Signaler sig{ctx.args.login_item, std::nullopt, login.innloggingsobjekt, login.rett_etter_innlogging,
                                  login.oppstartsoppgave};
    platform::log::info(sorvi::oppstart::kTarget, "oppstart: login start = {} ({})",
                        sorvi::oppstart::login_start(sig) ? "true" : "false", sig.debug_text());
    const auto in = startup_inputs(s, ctx.args, hooks);
    decision = sorvi::oppstart::window_decision(in, sig);
    if (in.option_take && decision == sorvi::oppstart::WindowDecision::StayHidden)
        platform::log::info(sorvi::oppstart::kTarget, "oppstart: a take's command started the program; no window");
    switch (decision) {
        case sorvi::oppstart::WindowDecision::Show: show_main_window(shell); break;
        case sorvi::oppstart::WindowDecision::StayHidden: break;
        case sorvi::oppstart::WindowDecision::StayHiddenAccessory:
            (void)shell.set_activation_policy(platform::shell::ActivationPolicy::Accessory);
            break;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> app_setup(Shell& shell, const SetupContext& ctx) {
    // Presses that come before the end of the start-up wait for it.
    if (!shell.state().has<app::StartGate>()) shell.state().manage(std::make_shared<app::StartGate>());
    struct OpenAtEnd {
        std::shared_ptr<app::StartGate> gate;
        ~OpenAtEnd() { gate->open(); }
    } open_at_end{shell.state().get<app::StartGate>()};
    auto langs = settings::os_preferred_languages();
    platform::log::info("orvik_app_lib::system_languages", "System languages: {}", debug_list(langs));

    if (!shell.state().has<TypedEventRegistry>()) shell.state().manage(std::make_shared<TypedEventRegistry>());
    if (!shell.state().has<utils::HeldWork>()) shell.state().manage(std::make_shared<utils::HeldWork>());
    {
        auto reg = shell.state().get<TypedEventRegistry>();
        std::lock_guard lk(reg->mu);
        reg->names.insert(reg->names.end(), ctx.typed_events.begin(), ctx.typed_events.end());
    }
    auto hooks = hooks_of(shell);
    if (ctx.cli_job) return short_branch(shell, ctx, *hooks);
    auto s = current_settings(shell);
    if (ctx.args.debug) apply_debug_option(true, s);
    apply_log_settings(s);

    // The road's front first, before anything a first take does without:
    // signals and the dictation key reach the coordinator from here on (those
    // sent earlier waited), and their presses wait for the end of the start-up.
    auto coordinator = transcription_coordinator::TranscriptionCoordinator::start(hooks->services->coordinator_body(shell));
    if (!shell.state().manage(coordinator)) coordinator->stop();
    auto signals = SignalThread::start(shell);
    if (!signals) return std::unexpected("failed to register transcription signal handlers: " + signals.error());
    shell.state().manage(std::shared_ptr<SignalThread>(std::move(*signals)));
    hooks->keys->install_input_layer(shell);
    // The keys heard since the launch went to the key listener; without
    // one (another way to the keys, or none) they are let go.
    platform::input::stop_hearing_keys();

    // The managers, the tray and the pill are made on a thread of their own,
    // from the moment the window's libraries are loaded: beside the window's
    // making, then while the main thread serves the window, whose web process
    // starts with the page's load and waits for the main thread to go on.
    // What they post to the main thread runs once the window is made; what
    // the rest of the program posts meanwhile waits for them.
    std::expected<void, std::string> made, window_made;
    sorvi::oppstart::WindowDecision decision = sorvi::oppstart::WindowDecision::StayHidden;
    shell.run_beside_windows(
        [&] {
            // The account first: its start (libcurl's load) beside the window's making.
            hooks->services->start_account(shell);
            made = core_init(shell, ctx, *hooks);
        },
        [&] { window_made = make_main_window(shell, ctx, *hooks, s, decision); });
    if (!window_made) return window_made;
    if (!made) return made;

    hooks->keys->start_secure_input_monitor(shell);
    hooks->overlay->set_enabled(shell, s.overlay_style != settings::OverlayStyle::NoOverlay);
    // Listing the devices starts an engine worker: after the first view too.
    shell.state().get<utils::HeldWork>()->add([&shell] { log_compute_devices(shell); });

    if (ctx.args.no_tray) hooks->tray->apply(shell, false);

    // What waits for the first view: released by the view's title, at once
    // when the window stays hidden or no display draws it (a page shell
    // without one hears no title), and within a bound if the page never
    // draws.
    auto held = shell.state().get<utils::HeldWork>();
    if (decision != sorvi::oppstart::WindowDecision::Show || !shell.has_display()) held->release();
    else held->release_after(kFirstViewBound);
    return {};
}

void on_window_event(Shell& shell, platform::shell::Window& window, platform::shell::WindowEvent& event) {
    using Kind = platform::shell::WindowEvent::Kind;
    auto hooks = hooks_of(shell);
    if (event.kind == Kind::CloseRequested && window.label() == kMainWindowLabel) {
        event.prevent_close = true;
        (void)window.hide();
        auto args = shell.state().try_get<cli::CliArgs>();
        if (current_settings(shell).show_tray_icon && !(args && args->no_tray)) {
            if (auto r = shell.set_activation_policy(platform::shell::ActivationPolicy::Accessory); !r)
                platform::log::error(kTarget, "Failed to set activation policy: {}", r.error());
        }
    } else if (event.kind == Kind::TitleChanged && window.label() == kMainWindowLabel) {
        // The page names its view once the view is drawn.
        if (auto held = shell.state().try_get<utils::HeldWork>(); held && event.title != kMainWindowTitle) held->release();
    } else if (event.kind == Kind::FocusChanged && event.focused && window.label() == kMainWindowLabel) {
        // The user has the window in front, which tells what a notice in the
        // tray said.
        tray::clear_notice(shell);
    } else if (event.kind == Kind::ThemeChanged && window.label() == kMainWindowLabel) {
        platform::log::info(kTarget, "Theme changed to: {}", event.theme == platform::shell::Theme::Light ? "Light" : "Dark");
        hooks->tray->sync(shell);
    }
}

void on_run_event(Shell& shell, const platform::shell::RunEvent& event) {
    auto hooks = hooks_of(shell);
    switch (event.kind) {
        case platform::shell::RunEvent::Kind::Exit:
            app::finish_input_layer(shell);
            hooks->run->finish_meeting_on_exit(shell);
            hooks->run->stop_polish_sidecar();
            break;
        case platform::shell::RunEvent::Kind::Reopen: {
            auto w = shell.window(kMainWindowLabel);
            auto visible = w ? w->is_visible() : std::expected<bool, std::string>(false);
            if (!w || !visible || !*visible) hooks->tray->recreate_on_relaunch(shell);
            show_main_window(shell);
            break;
        }
        case platform::shell::RunEvent::Kind::Ready: break;
    }
}

std::string panic_message(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
    }
    return "unknown panic";
}

}  // namespace setup
