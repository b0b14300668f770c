#pragma once
// The texts of the tray menu, the application menu and the application's own
// dialogs. Two label sets with two language rules:
// - TrayLabels: ten texts for 27 interface languages, looked up by a code
//   with fall-backs (whole code, Chinese script, primary subtag, English);
// - MenuLabels: Norwegian for codes beginning "nb", "no" or "nn", English
//   otherwise, made for a product name.
// Each call returns its own copy.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace tray_i18n {

struct TrayLabels {
    std::string cancel;
    std::string check_updates;
    std::string copy_last_transcript;
    std::string folder;
    std::string new_meeting;
    std::string no_folder;
    std::string quit;
    std::string secure_input_blocked;
    std::string settings;
    std::string stop_meeting;
    bool operator==(const TrayLabels&) const = default;
};

struct MenuLabels {
    std::string open_app;
    std::string meetings;      // the tray's way to the meetings view
    std::string show_meeting;  // the tray's way to the meeting that records
    std::string restart_to_update;
    std::string about;
    std::string about_comments;  // the line under the name in the About dialog
    std::string about_close;     // its button
    std::string hide;
    std::string quit;
    std::string secure_input_body_for_app;
    std::string contact;
    std::string help;
    std::string status;
    std::string help_menu;
    std::string settings;
    std::string services;
    std::string hide_others;
    std::string show_all;
    std::string edit;
    std::string undo;
    std::string redo;
    std::string cut;
    std::string copy;
    std::string paste;
    std::string select_all;
    std::string view;
    std::string zoom_in;
    std::string zoom_out;
    std::string actual_size;
    std::string window;
    std::string minimize;
    std::string zoom;
    std::string close_window;
    std::string quit_meeting_question;
    std::string stop_and_quit;
    std::string restart_meeting_question;
    std::string stop_and_restart;
    std::string cancel;
    std::string secure_input_title;
    std::string secure_input_body;
    bool operator==(const MenuLabels&) const = default;
};

// The table of the 27 languages, built once on first use.
const std::map<std::string, TrayLabels>& tray_label_table();

// The tray texts for a code (none: English).
TrayLabels tray_labels(const std::optional<std::string>& code);

// The menu texts for a code and product name; the Secure Input holder's
// name fills `secure_input_body_for_app` (an empty name when none is given).
MenuLabels labels(std::string_view code, std::string_view product_name,
                  const std::optional<std::string>& holder_name = std::nullopt);

// Whether a language code gives the Norwegian texts ("nb", "no" or "nn" in
// any case at its start).
bool is_norwegian(std::string_view code);

// `labels` for the `app_language` setting and the shell's product name.
MenuLabels labels_for_settings(platform::shell::Shell& shell);

// Each "{}" of the template replaced, in order, by the next argument (the
// arguments are never read as templates themselves).
std::string fill(std::string_view template_text, std::initializer_list<std::string_view> args);

}  // namespace tray_i18n
