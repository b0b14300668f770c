#include "app/input_layer.h"

#include <cctype>
#include <cstdlib>

#include "shortcut/recording.h"

#include "app_hooks/hooks.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/input_init.h"
#include "main_window.h"
#include "notices/notices.h"
#include "paste_tx/paste_tx.h"
#include "platform/base/log.h"
#include "platform/accessibility/text_field.h"
#include "platform/base/runtime.h"
#include "platform/input/session.h"
#include "platform/input/wayland.h"
#include "platform/pasteboard/wayland_pasteboard.h"
#include "platform/system/process.h"
#include "portable/portable.h"
#include "secure_input/secure_input.h"
#include "settings/store.h"
#include "sorvi/snarvei_vakt/snarvei_vakt.h"
#include "sorvi/tilgang_vakt/tilgang_vakt.h"
#include "actions/cancel.h"
#include "app/latency_links.h"
#include "sorvi/auto_rett/auto_rett.h"
#include "sorvi/latency/latency.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/mote.h"

namespace app {

namespace {

using platform::shell::Shell;
constexpr std::string_view kTarget = "orvik_app_lib::input";
constexpr std::string_view kNoDisplay = "no X display";

class ShellWindows final : public input::WindowControl {
public:
    explicit ShellWindows(Shell& shell) : shell_(shell) {}
    void tell_access_lost() override { notices::tell(shell_, notices::Event::AccessLost); }
    std::vector<std::string> window_labels() override { return shell_.window_labels(); }
    bool has_main_window() override { return shell_.window(kMainWindowLabel) != nullptr; }
    // The window follows GTK's theme; there is no per-window setting yet.
    std::expected<void, std::string> set_main_window_theme(std::optional<settings::Theme>) override { return {}; }

private:
    Shell& shell_;
};

template <class T>
std::shared_ptr<T> opened(std::expected<std::shared_ptr<T>, std::string> r, std::string_view what) {
    if (r) return *r;
    platform::log::warn(kTarget, "The {} is unavailable: {}", what, r.error());
    return nullptr;
}

}  // namespace

InputFacilities system_input_facilities(bool has_display) {
    InputFacilities f;
    f.desktop = platform::input::system_desktop();
    f.secure_input = platform::input::system_secure_input();
    if (platform::input::session_kind() == platform::input::SessionKind::wayland) {
        // The desktop's shortcuts portal, the compositor's virtual keyboard and
        // clipboard control. An X server beside them is XWayland, whose
        // clients are not the user's windows: where the desktop lacks the
        // portal or the protocols, its keys and clipboard reach at least the
        // XWayland windows.
        const bool xwayland = std::getenv("DISPLAY") != nullptr;
        auto portal = shortcut::global_shortcut::plasma_without_app_id()
                          ? std::expected<std::shared_ptr<platform::input::HotKeys>, std::string>(std::unexpected(
                                std::string("Plasma knows the program only when its menu or the login starts it (from its "
                                            "desktop entry); started otherwise, the shortcuts stay unbound")))
                          : platform::input::make_portal_hot_keys();
        if (!portal && xwayland) {
            platform::log::info(kTarget, "No global-shortcuts portal ({}); using XWayland's keys", portal.error());
            if (auto x = platform::input::make_x11_hot_keys()) portal = *x;
        }
        f.hot_keys = opened(std::move(portal), "global-shortcut service");
        auto pasteboard = platform::pasteboard::make_wayland_pasteboard();
        if (!pasteboard && xwayland) {
            platform::log::info(kTarget, "The Wayland clipboard is unavailable ({}); using XWayland's", pasteboard.error());
            if (auto x = platform::pasteboard::make_x11_pasteboard()) pasteboard = *x;
        }
        f.pasteboard = pasteboard ? *pasteboard : platform::pasteboard::absent_pasteboard(pasteboard.error());
        if (!pasteboard) platform::log::warn(kTarget, "The clipboard is unavailable: {}", pasteboard.error());
        // The seat's primary selection where the clipboard control has one
        // (every wlroots desktop, KWin): a window no table names gets
        // Shift+Insert, which a terminal (foot) pastes the primary selection
        // by; the compositor hands it on to XWayland's windows too. Where
        // the seat's cannot be set, XWayland's, for its own windows.
        auto primary = pasteboard ? platform::pasteboard::make_wayland_pasteboard(platform::pasteboard::Selection::primary)
                                  : std::unexpected(pasteboard.error());
        if (primary) f.primary = *primary;
        else if (xwayland)
            f.primary = opened(platform::pasteboard::make_x11_pasteboard(platform::pasteboard::Selection::primary),
                               "primary selection");
        else
            platform::log::info(kTarget, "No primary selection: {}", primary.error());
        // Keys into the focused window: the compositor's virtual keyboard
        // (wlroots), else the remote-desktop portal (GNOME, KDE), else
        // XWayland's XTest, which reaches XWayland's windows only.
        f.make_synth = [xwayland]() -> std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> {
            auto synth = platform::input::make_wayland_key_synth();
            if (synth) return synth;
            std::optional<std::filesystem::path> consent;
            if (auto dir = portable::app_data_dir()) consent = *dir / "remote-desktop-consent";
            auto portal = platform::input::make_portal_key_synth(consent);
            if (portal) return portal;
            const std::string why = synth.error() + "; " + portal.error();
            if (!xwayland) return std::unexpected("no way to send keys to the focused window: " + why);
            platform::log::info(kTarget, "No virtual keyboard or remote-desktop portal ({}); sending keys through XWayland",
                                why);
            return platform::input::make_x11_key_synth();
        };
        return f;
    }
    if (!has_display) {
        // A Wayland session without XWayland, or no session at all: no clipboard, no keys to send.
        f.pasteboard = platform::pasteboard::absent_pasteboard(std::string(kNoDisplay));
        f.make_synth = []() -> std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> {
            return std::unexpected(std::string(kNoDisplay));
        };
        return f;
    }
    f.hot_keys = opened(platform::input::make_x11_hot_keys(), "global-shortcut service");
    auto pasteboard = platform::pasteboard::make_x11_pasteboard();
    f.pasteboard = pasteboard ? *pasteboard : platform::pasteboard::absent_pasteboard(pasteboard.error());
    if (!pasteboard) platform::log::warn(kTarget, "The clipboard is unavailable: {}", pasteboard.error());
    else
        f.primary = opened(platform::pasteboard::make_x11_pasteboard(platform::pasteboard::Selection::primary),
                           "primary selection");
    f.make_synth = [] { return platform::input::make_x11_key_synth(); };
    return f;
}

std::shared_ptr<input::App> install_input_layer(Shell& shell, InputFacilities f) {
    if (auto a = shell.state().try_get<input::App>()) return a;
    auto a = std::make_shared<input::App>();
    a->state = &shell.state();
    a->main_thread = &shell.main_thread();
    a->events = &shell.events();
    a->settings = shell.state().get<settings::SettingsHost>().get();
    a->runtime = &platform::runtime();
    a->desktop = std::move(f.desktop);
    a->hot_keys = std::move(f.hot_keys);
    // The settings view shows the keys the desktop gives the shortcuts.
    if (a->hot_keys)
        a->hot_keys->on_desktop_keys_changed([events = &shell.events()] {
            events->emit("desktop-shortcuts-changed", nlohmann::json::object());
        });
    if (f.pasteboard) a->pasteboard = std::move(f.pasteboard);
    a->primary = std::move(f.primary);
    a->make_synth = std::move(f.make_synth);
    a->secure_input = std::move(f.secure_input);
    a->spawner = &platform::system::process_spawner();
    a->windows = std::make_shared<ShellWindows>(shell);
    Shell* s = &shell;
    a->cancel_operation = [s](input::App&) { utils::cancel_operation(*s); };
    a->sync_tray = [s](input::App&) {
        if (auto h = s->state().try_get<AppHooks>(); h && h->tray) h->tray->sync(*s);
    };
    link_paste_latency(*a, sorvi::latency::state());
    // Where the desktop names no focused window (GNOME under Wayland), the
    // accessibility bus tells the terminals by their role.
    a->accessible_focus = [] {
        platform::input::FocusedApp out;
        if (auto f = platform::accessibility::focused_accessible(std::chrono::milliseconds(200))) {
            std::string name = f->application;
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!name.empty()) out.names.push_back(std::move(name));
            out.role = f->role;
        }
        return out;
    };
    // The mute shortcut toggles the meetings' own mute flag while a recorder runs.
    a->meeting_recording = [] {
        std::lock_guard lk(sorvi::mote::RECORDING_SLOT_LOCK);
        return sorvi::mote::RECORDING_SLOT.has_value();
    };
    a->meeting_muted = std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &sorvi::mote::demp::MUTED);
    // Return or Enter: the correction watch looks at the field at once.
    a->wake_correction_watch = [] { sorvi::auto_rett::poke_auto_rett(); };
    shell.state().manage(std::make_shared<secure_input::imp::SecureInputState>());
    shell.state().manage(a);
    // A page that recorded a shortcut and went away gives the keys back at once.
    shell.set_page_events_closed_handler([](Shell& sh, const std::string& label) {
        if (auto app = sh.state().try_get<input::App>()) shortcut::page_events_closed(*app, label);
    });
    return shell.state().get<input::App>();
}

void start_input_simulator(Shell& shell) {
    if (auto a = shell.state().try_get<input::App>()) (void)commands::initialize_input_simulator(*a);
}

void start_input_guards(Shell& shell) {
    auto a = shell.state().try_get<input::App>();
    if (!a) return;
    sorvi::tilgang_vakt::start(*a);
    sorvi::snarvei_vakt::start(*a);
}

void start_input_layer(Shell& shell) {
    if (auto a = shell.state().try_get<input::App>()) secure_input::imp::start_monitor(*a);
}

void finish_input_layer(Shell& shell) {
    if (auto a = shell.state().try_get<input::App>()) paste_tx::finish_pending(*a);
}

void stop_input_layer(Shell& shell) {
    auto a = shell.state().try_get<input::App>();
    if (!a) return;
    a->stopping->store(true);
    a->layer->stop_threads();
    secure_input::imp::stop_monitor(*a);
    paste_tx::join_settle_threads(*a, true);
}

}  // namespace app
