/*
 * Builds the main window's menu bar and carries out what is chosen there and in the tray menu. A
 * choice arrives as an id string at one of two dispatchers, one for the bar and one for the tray,
 * and these share several actions, so the tray's "quit" and the bar's "app_quit" end in the same
 * function. The actions look up their ports and settings in the shell when they run and cope with
 * ports that are missing. Page navigation is done by a script run in the main window, while
 * starting, stopping and filing a meeting go through spawn, away from the caller.
 */
#include "app_menu/app_menu.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app_facts/package_info.h"
#include "main_window.h"
#include "managers/history/manager.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "tray/tray.h"
#include "actions/cancel.h"
#include "utils/text.h"

#ifndef VOKRA_SITE_URL
#define VOKRA_SITE_URL "https://vokra.no"
#endif
#ifndef VOKRA_SUPPORT_EMAIL
#define VOKRA_SUPPORT_EMAIL "hjelp@vokra.no"
#endif

namespace app_menu {

namespace log = platform::log;
using platform::shell::Shell;

namespace {

// Joined from adjacent literals, so VOKRA_SUPPORT_EMAIL must be a string literal. Its text lands
// unescaped inside a JSON string: a stray quote in it would make the record unparsable, and
// identity_field would then give "" for every name.
constexpr const char* kIdentity = R"({"name":"Vokra","shortName":"Vokra","binaryName":"sorvi",)"
                                  R"("supportEmail":")" VOKRA_SUPPORT_EMAIL R"(","releasesUrl":"","releaseRepo":"",)"
                                  R"("docsUrl":"","wavPrefix":"sorvi","_note":"Read by the contact link."})";

// Gives a copy, since the actions capture it in work that can outlive the call. With no MenuPorts
// in the state, each function in the copy is empty, so an entry has to be tested before it is
// called.
MenuPorts ports_of(Shell& shell) {
    auto p = shell.state().try_get<MenuPorts>();
    return p ? *p : MenuPorts{};
}

// By default nothing waits for the thread, so what fn captures must stay valid by itself: ports go
// in by value, and a shell passed as a pointer has to outlive the work.
void spawn(const MenuPorts& p, std::function<void()> fn) {
    if (p.spawn) p.spawn(std::move(fn));
    else platform::spawn_named("vokra-meny", std::move(fn)).detach();
}


}  // namespace

std::string site_url() { return VOKRA_SITE_URL; }
std::string support_email() { return identity_field("supportEmail"); }

// Parses with exceptions off: a text that does not parse becomes a discarded value, which is no
// object and so ends in "".
std::string identity_field(std::string_view name) {
    auto j = nlohmann::json::parse(kIdentity, nullptr, false);
    if (!j.is_object()) return {};
    auto it = j.find(std::string(name));
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The finite test has to come first, because a NaN fails both comparisons inside clamp and would
// pass through unchanged. Index -1 from the array's end is its last step, so 0.2 gives 0.5 and 7
// gives 3.0.
double window_zoom(double stored) {
    if (!std::isfinite(stored)) return 1.0;
    return std::clamp(stored, std::begin(kZoomSteps)[0], std::end(kZoomSteps)[-1]);
}

double next_zoom(double zoom, int direction) {
    if (direction == 0) return 1.0;
    zoom = window_zoom(zoom);
    // A value between two steps (written by hand) goes to the nearer one first.
    constexpr double kSame = 0.005;
    if (direction > 0) {
        for (double s : kZoomSteps)
            if (s > zoom + kSame) return s;
    } else {
        // Walks from the largest step down, so the first hit is the closest one below.
        for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
            if (*it < zoom - kSame) return *it;
    }
    // No step lies further out. The value was clamped above, so a stored 5 zoomed in comes back as
    // 3.0.
    return zoom;
}

// The stored number passes through window_zoom here too, since the settings may hold one outside
// the steps' range.
void apply_window_zoom(Shell& shell) {
    auto w = shell.window(kMainWindowLabel);
    if (!w) return;
    if (auto r = w->set_zoom(window_zoom(app::settings_or_default(shell).sorvi.vindu.zoom)); !r)
        log::warn(kLogTarget, "Could not zoom the window: {}", r.error());
}

void zoom_main_window(Shell& shell, int direction) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    if (!host) return;
    auto r = settings::update_settings_if(*host, [direction](settings::AppSettings& s) {
        // Worked out inside the update, from the value the settings hold at that moment, not from
        // a copy read earlier.
        const double next = next_zoom(s.sorvi.vindu.zoom, direction);
        // False reports that nothing changed, as at the end of the range, where 3.0 upwards stays
        // 3.0. A stored 5 does change, to 3.0.
        if (next == s.sorvi.vindu.zoom) return false;
        s.sorvi.vindu.zoom = next;
        return true;
    });
    if (!r) log::error(kLogTarget, "Failed to save the window's zoom: {}", r.error().message);
    // Runs even when the save failed: it reads the settings again, so the window follows what they
    // hold and not the step that was asked for.
    apply_window_zoom(shell);
}

// Gives the first error met and no partial menu. The ids set here are the ones
// handle_app_menu_event compares with, so the two must change together.
std::expected<platform::shell::Menu, std::string> build_app_menu(Shell& shell, const tray_i18n::MenuLabels& l) {
    using namespace platform::shell;
    auto settings_item = menu_item("app_settings", l.settings, true, "CmdOrCtrl+,");
    if (!settings_item) return std::unexpected(settings_item.error());
    auto quit = menu_item("app_quit", l.quit, true, "CmdOrCtrl+Q");
    if (!quit) return std::unexpected(quit.error());
    auto help = menu_item("app_help", l.help);
    auto status = menu_item("app_status", l.status);
    // One test covers two results: if help is good, the failure must be that of status.
    if (!help || !status) return std::unexpected(help ? status.error() : help.error());
    const bool nb = tray_i18n::is_norwegian(app::settings_or_default(shell).app_language);
    Menu views;
    for (const auto& v : kPageViews) {
        // An empty accelerator in the table means that the view has none, so it is passed on as
        // nullopt and not as an empty key text.
        auto item = menu_item(view_item_id(v.route), std::string(nb ? v.nb : v.en), true,
                              v.accelerator.empty() ? std::nullopt : std::optional<std::string>(v.accelerator));
        if (!item) return std::unexpected(item.error());
        views.push_back(std::move(*item));
    }
    views.push_back(separator());
    // The tuples point to the label texts instead of copying them; l outlives the loop. In
    // "CmdOrCtrl++" the first plus is the joint and the second is the key.
    for (const auto& [id, text, keys] : {std::tuple{"zoom_in", &l.zoom_in, "CmdOrCtrl++"},
                                         std::tuple{"zoom_out", &l.zoom_out, "CmdOrCtrl+-"},
                                         std::tuple{"zoom_reset", &l.actual_size, "CmdOrCtrl+0"}}) {
        auto item = menu_item(id, *text, true, std::string(keys));
        if (!item) return std::unexpected(item.error());
        views.push_back(std::move(*item));
    }
    using S = StandardItem;
    // views is moved into its submenu and must not be used after this; the single items are copied
    // out of their results.
    return Menu{
        submenu("app", app::package_info(shell).product_name, true,
                // A Linux desktop has no services menu and does not hide other
                // programs' windows: only the program's own items.
                {standard_item(S::About, l.about), separator(), *settings_item, separator(),
                 standard_item(S::Hide, l.hide), separator(), *quit}),
        submenu("edit", l.edit, true,
                {standard_item(S::Undo, l.undo), standard_item(S::Redo, l.redo), separator(),
                 standard_item(S::Cut, l.cut), standard_item(S::Copy, l.copy), standard_item(S::Paste, l.paste),
                 standard_item(S::SelectAll, l.select_all)}),
        submenu("view", l.view, true, std::move(views)),
        submenu("window", l.window, true,
                {standard_item(S::Minimize, l.minimize), standard_item(S::Zoom, l.zoom), separator(),
                 standard_item(S::CloseWindow, l.close_window)}),
        submenu("help", l.help_menu, true, {*help, *status}),
    };
}

void install_app_menu(Shell& shell) {
    const auto labels = tray_i18n::labels_for_settings(shell);
    // Set before the menu is built, so the about panel is in place even when the menu bar fails.
    // Such a failure is only logged, and the caller gets no sign of it.
    shell.set_about_panel({labels.about, labels.about_comments, site_url(), labels.about_close});
    auto menu = build_app_menu(shell, labels);
    if (!menu) {
        log::warn(kLogTarget, "Could not build the menu bar: {}", menu.error());
        return;
    }
    if (auto r = shell.set_menu_bar(std::move(*menu)); !r) log::warn(kLogTarget, "Could not set the menu bar: {}", r.error());
}

std::string view_item_id(std::string_view route) { return "view_" + std::string(route); }

// Both parts are restricted before they are put between the script's quotes: the route is taken
// from the table and rest goes through valid_anchor. Route "moter" with rest "a-1" gives
// '#/moter/a-1'; a rest of "a/1" is refused whole and gives '#/moter'.
void open_view(Shell& shell, std::string_view route, std::string_view rest) {
    const auto* v = std::find_if(std::begin(kPageViews), std::end(kPageViews), [&](const PageView& p) { return p.route == route; });
    if (v == std::end(kPageViews)) return;
    const std::string at = valid_anchor(std::string(rest));
    show_main_window(shell);
    auto w = shell.window("main");
    if (!w) return;
    const std::string script = tray_i18n::fill("(() => { window.location.hash = '#/{}'; })()",
                                               {std::string(v->route) + (at.empty() ? "" : "/" + at)});
    if (auto r = w->eval(script); !r) log::warn(kLogTarget, "Could not open the view {}: {}", v->route, r.error());
}

void handle_app_menu_event(Shell& shell, const std::string& id) {
    // Cuts off the five characters of "view_", so "view_moter" opens "moter". An id that matches
    // no branch does nothing.
    if (id.starts_with("view_")) open_view(shell, std::string_view(id).substr(5));
    else if (id == "zoom_in") zoom_main_window(shell, 1);
    else if (id == "zoom_out") zoom_main_window(shell, -1);
    else if (id == "zoom_reset") zoom_main_window(shell, 0);
    else if (id == "app_settings") open_settings_at(shell, std::nullopt);
    else if (id == "app_help" || id == "app_status") open_help_or_status(shell, id);
    else if (id == "app_quit") confirm_quit_during_meeting(shell);
}

// One character outside the set rejects the whole text; nothing is stripped or escaped. The
// callers place the result inside a quoted string of a script, so a quote must never get through.
std::string valid_anchor(const std::optional<std::string>& anchor) {
    if (!anchor) return {};
    // Read as unsigned char because isalnum is undefined for negative values, which the bytes of a
    // letter such as ø can be as plain char.
    for (unsigned char c : *anchor)
        if (!std::isalnum(c) && c != '-') return {};
    return *anchor;
}

// The script gives up unless the page already has its .m-main element. It sets the hash first and
// looks for the anchor 80 ms later, which gives the settings view time to appear.
void open_settings_at(Shell& shell, std::optional<std::string> anchor) {
    show_main_window(shell);
    auto w = shell.window("main");
    if (!w) return;
    // Fills both placeholders. When it is empty, '' && ... is false in JavaScript, so the script
    // scrolls the pane to its top; an anchor that no element has ends there too.
    const std::string a = valid_anchor(anchor);
    const std::string script = tray_i18n::fill(
        "(() => { if (!document.querySelector('.vokra .m-main')) return; window.location.hash = '#/innstillinger'; "
        "setTimeout(() => { const a = '{}' && document.getElementById('{}'); if (a) a.scrollIntoView({ block: "
        "'start' }); else document.querySelector('.vokra .m-main')?.scrollTo({ top: 0 }); }, 80); })()",
        {a, a});
    if (auto r = w->eval(script); !r) log::warn(kLogTarget, "Could not open Innstillinger: {}", r.error());
}

void open_help_or_status(Shell& shell, std::string_view id) {
    // Serves both menus, hence the two spellings of status; any other id leads to the help page.
    const std::string page = id == "status" || id == "app_status" ? "/status" : "/hjelp";
    if (auto r = shell.opener().open_url(site_url() + page); !r)
        log::warn(kLogTarget, "Could not open the {} page: {}", id, r.error());
}

// The returned text is the error, so none means that the link was opened. Only spaces in the name
// are percent-encoded: "A B" would become "A%20B", while "Vokra" stays as it is.
std::optional<std::string> contact_mailto_url(Shell& shell) {
    const std::string address = identity_field("supportEmail");
    std::string name;
    for (char c : identity_field("name")) name += c == ' ' ? std::string("%20") : std::string(1, c);
    if (auto r = shell.opener().open_url("mailto:" + address + "?subject=" + name); !r) return r.error();
    return std::nullopt;
}

void restart_to_update(Shell& shell) {
    const auto p = ports_of(shell);
    // The status is asked for again at the moment of the choice, as it may have changed since the
    // menu was drawn.
    if (p.update_status && p.update_status() == 3 && p.restart_into_new_version) p.restart_into_new_version();
}

// With no meeting under way the program exits without a question. Otherwise the exit is left to
// the dialog's callback, and a declined dialog changes nothing.
void confirm_quit_during_meeting(Shell& shell) {
    const auto labels = tray_i18n::labels_for_settings(shell);
    const auto p = ports_of(shell);
    if (!p.active_meeting || !p.active_meeting()) {
        shell.exit(0);
        return;
    }
    show_main_window(shell);
    platform::shell::MessageDialog d;
    d.title = app::package_info(shell).product_name;
    d.message = labels.quit_meeting_question;
    d.kind = platform::shell::MessageDialog::Kind::Warning;
    d.buttons = platform::shell::MessageDialog::Buttons::OkCancel;
    d.ok_label = labels.stop_and_quit;
    d.cancel_label = labels.cancel;
    Shell* sh = &shell;
    // Holds the ports by value and the shell by address, because the locals here may be gone when
    // the answer comes.
    shell.dialogs().message(d, [sh, p](bool confirmed) {
        if (!confirmed) return;
        // The meeting is stopped, and its files given a bounded time, before
        // the exit; the exit path's own meeting finish stays the backstop.
        spawn(p, [sh, p] {
            if (p.stop_meeting) p.stop_meeting();
            // A wait that runs out after 10 s is logged and the exit goes on, so unfinished files
            // cannot hold the program open.
            if (p.wait_meeting_files && !p.wait_meeting_files(kMeetingFilesBound))
                log::warn(kLogTarget, "The meeting's files were not finished within {} s; quitting",
                          kMeetingFilesBound.count());
            sh->exit(0);
        });
    });
}

void show_secure_input_dialog(Shell& shell) {
    const auto p = ports_of(shell);
    const auto holder = p.secure_input_holder ? p.secure_input_holder() : std::nullopt;
    // The holder's name goes into the labels, so it has to be asked for first; without one the
    // general body text is used.
    const auto l = tray_i18n::labels(app::settings_or_default(shell).app_language, app::package_info(shell).product_name, holder);
    platform::shell::MessageDialog d;
    d.title = l.secure_input_title;
    d.message = holder ? l.secure_input_body_for_app : l.secure_input_body;
    d.kind = platform::shell::MessageDialog::Kind::Info;
    d.buttons = platform::shell::MessageDialog::Buttons::Ok;
    Shell* sh = &shell;
    // The dialog is shown from the main thread, so the task takes its own copy of d.
    shell.main_thread().post([sh, d] { sh->dialogs().message(d, [](bool) {}); });
}

void copy_last_transcript(Shell& shell) {
    constexpr const char* target = tray::kLogTarget;
    auto history = shell.state().try_get<managers::history::HistoryManager>();
    if (!history) {
        log::error(target, "Failed to fetch last completed transcription entry: {}", "history is not available");
        return;
    }
    auto latest = history->latest_dictation();
    if (!latest) {
        log::error(target, "Failed to fetch last completed transcription entry: {}", latest.error().message);
        return;
    }
    // The outer result tells whether the lookup worked, the inner one whether it found a
    // dictation; **latest is valid only after both tests.
    if (!*latest) {
        log::warn(target, "No completed transcription history entries available for tray copy.");
        return;
    }
    const auto& e = **latest;
    // A corrected text wins only if it holds more than white space; next comes the post-processed
    // text whenever it is set, and last the raw transcription. A blank correction beside a
    // post-processed "Hei." thus copies "Hei.".
    const std::string text = e.corrected_text && !utils::trim(*e.corrected_text).empty() ? *e.corrected_text
                             : e.post_processed_text                                    ? *e.post_processed_text
                                                                                        : e.transcription_text;
    if (utils::trim(text).empty()) {
        log::warn(target, "Last completed transcription is empty; skipping tray copy.");
        return;
    }
    const auto p = ports_of(shell);
    // A missing port is turned into an error text, so it ends in the same log line as a failed
    // copy.
    const auto err = p.set_clipboard ? p.set_clipboard(text) : std::optional<std::string>("no clipboard");
    if (err) log::error(target, "Failed to copy last transcript to clipboard: {}", *err);
    else log::info(target, "Copied last transcript to clipboard via tray.");
}

}  // namespace app_menu

namespace tray {

using platform::shell::Shell;

void handle_menu_event(Shell& shell, const std::string& id) {
    using namespace app_menu;
    const auto p = ports_of(shell);
    if (id == "open_app" || id == "notice") {
        show_main_window(shell);
    } else if (id == "settings") {
        open_settings_at(shell, std::nullopt);
    } else if (id == "help" || id == "status") {
        open_help_or_status(shell, id);
    } else if (id == "contact") {
        if (auto e = contact_mailto_url(shell)) log::warn("orvik_app_lib", "Could not open the contact link: {}", *e);
    } else if (id == "mote_start") {
        Shell* sh = &shell;
        // start_meeting runs the meeting to its start before it returns, so it is called through
        // spawn and not in the menu's handler.
        spawn(p, [sh, p] {
            if (!p.start_meeting) return;
            auto r = p.start_meeting();
            // A meeting that is already recording ends the choice silently; any other code brings
            // the window forward and is handed to the meeting view.
            if (r || r.error() == "tar_opp_allerede") return;
            show_main_window(*sh);
            if (p.emit_meeting_view) p.emit_meeting_view(r.error());
        });
    } else if (id == "moter") {
        open_view(shell, "moter");
    } else if (id == "mote_vis") {
        open_view(shell, "opptak");
    } else if (id == "mote_stop") {
        spawn(p, [p] {
            if (p.stop_meeting) p.stop_meeting();
        });
    } else if (id.starts_with("mote_mappe:")) {
        // The prefix has 11 characters, so "mote_mappe:42" gives the folder "42".
        const std::string folder = id.substr(11);
        // Read here and not in the spawned work, so that the folder goes to the meeting that was
        // under way at the choice, even if that meeting ends in between.
        auto meeting = p.active_meeting ? p.active_meeting() : std::nullopt;
        if (!meeting) return;
        Shell* sh = &shell;
        spawn(p, [sh, m = *meeting, folder] { assign_meeting_folder(*sh, m, folder); });
    } else if (id == "copy_last_transcript") {
        copy_last_transcript(shell);
    } else if (id == "check_updates") {
        auto tp = shell.state().try_get<TrayPorts>();
        const bool forced = tp && tp->updates_forced_off && tp->updates_forced_off();
        const bool bundle = tp && tp->runs_from_app_bundle && tp->runs_from_app_bundle();
        // Without TrayPorts, or with its entries empty, bundle is false and the choice does
        // nothing.
        if (forced || !bundle) return;
        // The updates view shows the check's progress from its events.
        open_view(shell, "hjelp");
        shell.events().emit("check-for-updates", nullptr);
    } else if (id == "restart_to_update") {
        restart_to_update(shell);
    } else if (id == "secure_input_warning") {
        show_secure_input_dialog(shell);
    } else if (id == "cancel") {
        utils::cancel_operation(shell);
    } else if (id == "quit") {
        confirm_quit_during_meeting(shell);
    }
}

}  // namespace tray
