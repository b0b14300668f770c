#pragma once
// GTK renderings of the plain menus (menu.h): GtkMenu and GtkMenuBar, and the
// tray icon, a StatusNotifierItem whose menu is such a GtkMenu. Main thread
// only. Part of the desktop module.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/main_thread.h"
#include "platform/shell/menu.h"
#include "platform/shell/tray.h"

namespace platform::shell::detail {

struct MenuActions {
    std::function<void(const std::string& id)> on_item;
    std::function<void(StandardItem)> on_standard;  // may be empty: standard items then do nothing
};

// Fills a GtkMenuShell (a GtkMenu or a GtkMenuBar) with the entries. Items
// with an accelerator show it, and take it from `accel` when one is given.
void fill_gtk_menu(GtkMenuShell* shell, const Menu& menu, const std::shared_ptr<MenuActions>& actions,
                   GtkAccelGroup* accel);

// The tray icon of a GTK shell.
std::expected<std::shared_ptr<TrayIcon>, std::string> status_notifier_tray(MainThread& main, TrayOptions options);

// Whether a GTK theme is dark: a part of its name says so ("Adwaita-dark").
bool theme_is_dark(const std::string& name);
// Whether GTK's theme is dark (the desktop's, which it names through
// XSETTINGS, else the settings file's).
bool named_theme_is_dark();
// GTK's theme preference: a dark theme asked for, or a dark theme.
bool prefers_dark();

// A PNG file decoded by gdk-pixbuf (any thread).
std::expected<Image, std::string> gdk_decode_png_file(const std::filesystem::path& path);

}  // namespace platform::shell::detail
