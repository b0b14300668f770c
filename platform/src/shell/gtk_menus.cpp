/*
 * Turns a toolkit-neutral Menu tree into GTK menu widgets and shows such a menu in a tray icon
 * backed by an AppIndicator. fill_gtk_menu walks the entries and gives clickable items handlers
 * that reach the caller through one shared MenuActions. The tray installs a freshly built menu on
 * each change, while the MenuActions made in its constructor stays the same throughout. GTK is
 * touched on the main thread, so appindicator_tray and the tray's setters hand their work to
 * MainThread::call and turn its failure into an error string.
 */
#include "gtk_menus.h"

#include <libayatana-appindicator/app-indicator.h>

#include "platform/base/log.h"
#include "platform/base/panic.h"

namespace platform::shell::detail {

namespace {

// Limit passed to each MainThread::call here, both for creating the tray and for later changes to
// it.
constexpr std::chrono::milliseconds kBound{5000};

// A one-character key is converted by its code, so punctuation needs no name. Longer keys are
// looked up as GDK names, which are case sensitive: "SPACE" fails at first and is found on the
// second try as "space". An unknown name still yields GDK_KEY_VoidSymbol, which the caller has to
// test for.
guint keyval_of(const std::string& key) {
    if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
    guint k = gdk_keyval_from_name(key.c_str());
    if (k == GDK_KEY_VoidSymbol) {
        std::string lower = key;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        k = gdk_keyval_from_name(lower.c_str());
    }
    return k;
}

void on_activate(GtkMenuItem*, gpointer data) {
    // GTK calls this from C code, through which a C++ exception must not unwind, so whatever the
    // handler throws is reported and stops here.
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        report_panic(current_panic_info());
    }
}

// The handler is moved to the heap and belongs to the signal connection: the destroy notifier
// deletes it when the closure goes, at the latest with the item.
void connect(GtkWidget* item, std::function<void()> fn) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new std::function<void()>(std::move(fn)),
                          [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                          static_cast<GConnectFlags>(0));
}

void add_accelerator(GtkWidget* item, const std::optional<std::string>& text, GtkAccelGroup* accel) {
    // An accelerator is optional decoration: when the text is absent, does not parse or names no
    // known key, the item is left without one and still works.
    if (!text || !accel) return;
    auto a = parse_accelerator(*text);
    if (!a) return;
    const guint key = keyval_of(a->key);
    if (key == GDK_KEY_VoidSymbol || key == 0) return;
    // Modifiers combine as bits, so ctrl with shift gives GDK_CONTROL_MASK | GDK_SHIFT_MASK, which
    // is 4 | 1 = 5.
    int mods = 0;
    if (a->ctrl) mods |= GDK_CONTROL_MASK;
    if (a->shift) mods |= GDK_SHIFT_MASK;
    if (a->alt) mods |= GDK_MOD1_MASK;
    if (a->super) mods |= GDK_SUPER_MASK;
    gtk_widget_add_accelerator(item, "activate", accel, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
}

}  // namespace

// Appends to whatever the shell already holds and calls itself for submenus. Each handler copies
// the shared pointer and the entry's id, so the Menu passed in need not outlive this call. A null
// accel leaves out the accelerators at every level.
void fill_gtk_menu(GtkMenuShell* shell, const Menu& menu, const std::shared_ptr<MenuActions>& actions,
                   GtkAccelGroup* accel) {
    for (const auto& e : menu) {
        GtkWidget* item = nullptr;
        switch (e.kind) {
            case MenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
            case MenuEntry::Kind::Item:
                item = gtk_menu_item_new_with_label(e.text.c_str());
                add_accelerator(item, e.accelerator, accel);
                connect(item, [actions, id = e.id] {
                    // The callback is looked up when the item is activated, so an empty on_item
                    // makes the click do nothing instead of throwing bad_function_call.
                    if (actions->on_item) actions->on_item(id);
                });
                break;
            case MenuEntry::Kind::Check:
                item = gtk_check_menu_item_new_with_label(e.text.c_str());
                // Set before connecting: setting the state activates the item.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
                // The handler passes on the id alone, not the new check state, which GTK has
                // toggled by itself.
                connect(item, [actions, id = e.id] {
                    if (actions->on_item) actions->on_item(id);
                });
                break;
            case MenuEntry::Kind::Submenu: {
                item = gtk_menu_item_new_with_label(e.text.c_str());
                GtkWidget* sub = gtk_menu_new();
                // The submenu shares the parent's accelerator group, so nested items register
                // their keys in the same place.
                if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
                fill_gtk_menu(GTK_MENU_SHELL(sub), e.entries, actions, accel);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                break;
            }
            case MenuEntry::Kind::Standard:
                item = gtk_menu_item_new_with_label(e.text.c_str());
                connect(item, [actions, which = e.standard] {
                    if (actions->on_standard) actions->on_standard(which);
                });
                break;
        }
        gtk_widget_set_sensitive(item, e.enabled);
        gtk_menu_shell_append(shell, item);
    }
}

namespace {

class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(MainThread& main, TrayOptions o) : main_(main), actions_(std::make_shared<MenuActions>()) {
        actions_->on_item = std::move(o.on_menu_event);
        // A theme icon name wins over a file path; the path is used only when the name is empty.
        const std::string first = o.icon_name.empty() ? o.icon.string() : o.icon_name;
        indicator_ = app_indicator_new(o.id.c_str(), first.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!o.icon_theme_path.empty()) app_indicator_set_icon_theme_path(indicator_, o.icon_theme_path.c_str());
        app_indicator_set_title(indicator_, o.tooltip.c_str());
        // The item registers with the watcher once it has a menu.
        install(Menu{});
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    ~IndicatorTray() override {
        // Gives back the reference obtained from app_indicator_new.
        if (indicator_) g_object_unref(indicator_);
    }

    std::expected<void, std::string> set_icon(const std::filesystem::path& path, const Image&,
                                              const std::string& theme_name) override {
        return on_main([this, p = theme_name.empty() ? path.string() : theme_name] {
            app_indicator_set_icon_full(indicator_, p.c_str(), "");
        });
    }
    std::expected<void, std::string> set_menu(const Menu& menu) override {
        // The menu is captured by value, so the task owns its data and does not point into the
        // caller's argument.
        return on_main([this, menu] { install(menu); });
    }
    std::expected<void, std::string> set_tooltip(const std::string& text) override {
        return on_main([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
    }
    std::expected<void, std::string> set_visible(bool visible) override {
        return on_main([this, visible] {
            app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        });
    }

private:
    // Builds a complete new menu and swaps it in, so nothing from the previous one is edited. It
    // must run on the main thread, as it does from the constructor and through on_main.
    void install(const Menu& menu) {
        GtkWidget* m = gtk_menu_new();
        // The accelerators only show (the menu opens on the host's side);
        // the group lives as long as the menu.
        GtkAccelGroup* accel = gtk_accel_group_new();
        g_object_set_data_full(G_OBJECT(m), "vokra-accel", accel, g_object_unref);
        gtk_menu_set_accel_group(GTK_MENU(m), accel);
        fill_gtk_menu(GTK_MENU_SHELL(m), menu, actions_, accel);
        // GTK 3 widgets start hidden; without this the menu would have no visible items.
        gtk_widget_show_all(m);
        app_indicator_set_menu(indicator_, GTK_MENU(m));
    }
    template <class F>
    std::expected<void, std::string> on_main(F f) {
        auto r = main_.call(std::move(f), kBound);
        if (!r) return std::unexpected(std::string(to_string(r.error())));
        return {};
    }

    MainThread& main_;
    std::shared_ptr<MenuActions> actions_;
    AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::expected<std::shared_ptr<TrayIcon>, std::string> appindicator_tray(MainThread& main, TrayOptions options) {
    // The constructor already makes GTK calls, so the whole object is built inside the main-thread
    // task. The lambda is mutable because it moves the options out of its own capture.
    auto r = main.call([&main, o = std::move(options)]() mutable { return std::make_shared<IndicatorTray>(main, std::move(o)); },
                       kBound);
    if (!r) return std::unexpected(std::string(to_string(r.error())));
    return std::shared_ptr<TrayIcon>(*r);
}

}  // namespace platform::shell::detail
