#include "gtk_menus.h"

#include "platform/base/log.h"
#include "platform/base/panic.h"

namespace platform::shell::detail {

namespace {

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
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        report_panic(current_panic_info());
    }
}

void connect(GtkWidget* item, std::function<void()> fn) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new std::function<void()>(std::move(fn)),
                          [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                          static_cast<GConnectFlags>(0));
}

void add_accelerator(GtkWidget* item, const std::optional<std::string>& text, GtkAccelGroup* accel) {
    if (!text || !accel) return;
    auto a = parse_accelerator(*text);
    if (!a) return;
    const guint key = keyval_of(a->key);
    if (key == GDK_KEY_VoidSymbol || key == 0) return;
    int mods = 0;
    if (a->ctrl) mods |= GDK_CONTROL_MASK;
    if (a->shift) mods |= GDK_SHIFT_MASK;
    if (a->alt) mods |= GDK_MOD1_MASK;
    if (a->super) mods |= GDK_SUPER_MASK;
    gtk_widget_add_accelerator(item, "activate", accel, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
    // The same key elsewhere on the keyboard, not shown: the keypad's, and
    // "=" for "+" (which takes Shift where the two share a key).
    auto also = [&](guint k) {
        gtk_widget_add_accelerator(item, "activate", accel, k, static_cast<GdkModifierType>(mods), static_cast<GtkAccelFlags>(0));
    };
    if (key >= GDK_KEY_0 && key <= GDK_KEY_9) also(GDK_KEY_KP_0 + (key - GDK_KEY_0));
    if (key == GDK_KEY_plus) also(GDK_KEY_equal), also(GDK_KEY_KP_Add);
    if (key == GDK_KEY_minus) also(GDK_KEY_KP_Subtract);
}

}  // namespace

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
                    if (actions->on_item) actions->on_item(id);
                });
                break;
            case MenuEntry::Kind::Check:
                item = gtk_check_menu_item_new_with_label(e.text.c_str());
                // Set before connecting: setting the state activates the item.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
                connect(item, [actions, id = e.id] {
                    if (actions->on_item) actions->on_item(id);
                });
                break;
            case MenuEntry::Kind::Submenu: {
                item = gtk_menu_item_new_with_label(e.text.c_str());
                GtkWidget* sub = gtk_menu_new();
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

}  // namespace platform::shell::detail
