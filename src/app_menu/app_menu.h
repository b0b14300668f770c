#pragma once
// The application menu (a menu bar at the top of the main window) and what
// the items of that menu and of the tray menu do when chosen.
//
//   app_menu::install_app_menu(shell);                 // in the app_language
//   tray::handle_menu_event(shell, "copy_last_transcript");
//
// The meeting, update and clipboard sides come through MenuPorts in the
// managed state; missing entries act as "no meeting, nothing staged".
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"
#include "tray_i18n/tray_i18n.h"

namespace app_menu {

inline constexpr const char* kLogTarget = "orvik_app_lib::app_menu";

struct MenuPorts {
    // The id of the meeting under way, none when the meeting state is idle.
    std::function<std::optional<std::string>()> active_meeting;
    // Starts a meeting and runs it to its start; the failure code
    // ("tar_opp_allerede" when one is recording).
    std::function<std::expected<void, std::string>()> start_meeting;
    // Stops the meeting under way; true when its files were finished.
    std::function<bool()> stop_meeting;
    // Waits (bounded) until the stopped meeting's files are written.
    std::function<bool(std::chrono::milliseconds bound)> wait_meeting_files;
    std::function<void(const std::string& code)> emit_meeting_view;
    // Puts text on the clipboard; the error text, or none.
    std::function<std::optional<std::string>(const std::string& text)> set_clipboard;
    // The name of the program that holds Secure Input, if known.
    std::function<std::optional<std::string>()> secure_input_holder;
    // The update state's status value (3: staged) and the restart into it.
    std::function<int()> update_status;
    std::function<void()> restart_into_new_version;
    // Starts a thread (default: detached).
    std::function<void(std::function<void()>)> spawn;
};

// The product's addresses (build settings).
std::string site_url();       // "https://vokra.no"
std::string support_email();  // the support address

// The product identity record's member, or "" (missing, not a string).
std::string identity_field(std::string_view name);

// The views of the main window's page, in its navigation's order: the route
// ("#/<route>"), the menu item's texts and its accelerator (or none). The
// View menu lists them; choosing one shows the window at that view.
struct PageView {
    std::string_view route;
    std::string_view nb;
    std::string_view en;
    std::string_view accelerator;
};
inline constexpr PageView kPageViews[] = {
    {"diktering", "Diktering", "Dictation", "CmdOrCtrl+1"},
    {"historikk", "Historikk", "History", "CmdOrCtrl+2"},
    {"ordlister", "Ordlister", "Word lists", "CmdOrCtrl+3"},
    {"notater", "Notater", "Notes", "CmdOrCtrl+4"},
    {"moter", "Møter", "Meetings", "CmdOrCtrl+5"},
    {"opptak", "Opptak", "Recording", ""},
    {"sok", "Søk og chat", "Search and chat", "CmdOrCtrl+6"},
    {"kalender", "Kalender", "Calendar", ""},
    {"assistenter", "Assistenter og team", "Assistants and team", ""},
    {"konto", "Konto", "Account", ""},
    {"sky", "Sky", "Cloud", ""},
    {"kom-i-gang", "Kom i gang", "Get started", ""},
    {"hjelp", "Oppdateringer og hjelp", "Updates and support", ""},
    {"modeller", "Modeller", "Models", ""},
    {"innstillinger", "Innstillinger", "Settings", ""},
};
// The menu item id of a view ("view_" and its route).
std::string view_item_id(std::string_view route);
// Shows the main window at a view of kPageViews (another route does nothing),
// at `rest` within it ("#/<route>/<rest>"; letters, digits and '-' only).
void open_view(platform::shell::Shell& shell, std::string_view route, std::string_view rest = {});

// The main window's zoom, the View menu's last three items: a browser's
// steps from 50 % to 300 %, kept in the settings (`sorvi.vindu.zoom`).
inline constexpr double kZoomSteps[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// A stored zoom as the window takes it: 1 for a value that is not a finite
// number, else held to the steps' range.
double window_zoom(double stored);
// The step after `zoom` upwards (+1) or downwards (-1), `zoom` itself at
// the end of the range; 0 gives 1.
double next_zoom(double zoom, int direction);
// Applies the stored zoom to the main window.
void apply_window_zoom(platform::shell::Shell& shell);
// Zooms the main window in (+1), out (-1) or back to its own size (0), and
// keeps the zoom in the settings.
void zoom_main_window(platform::shell::Shell& shell, int direction);

std::expected<platform::shell::Menu, std::string> build_app_menu(platform::shell::Shell& shell,
                                                                 const tray_i18n::MenuLabels& labels);
void install_app_menu(platform::shell::Shell& shell);
// The menu bar's items.
void handle_app_menu_event(platform::shell::Shell& shell, const std::string& id);

// Letters, digits and '-' only; anything else gives "".
std::string valid_anchor(const std::optional<std::string>& anchor);
void open_settings_at(platform::shell::Shell& shell, std::optional<std::string> anchor);
void open_help_or_status(platform::shell::Shell& shell, std::string_view id);
std::optional<std::string> contact_mailto_url(platform::shell::Shell& shell);
void restart_to_update(platform::shell::Shell& shell);
void confirm_quit_during_meeting(platform::shell::Shell& shell);
void show_secure_input_dialog(platform::shell::Shell& shell);
void copy_last_transcript(platform::shell::Shell& shell);

// How long the quit waits for a stopped meeting's files.
inline constexpr std::chrono::seconds kMeetingFilesBound{10};

}  // namespace app_menu

namespace tray {
// The tray menu's items.
void handle_menu_event(platform::shell::Shell& shell, const std::string& id);
}  // namespace tray
