// The tray icon as a StatusNotifierItem of our own over GDBus: the item at
// /StatusNotifierItem, registered with org.kde.StatusNotifierWatcher whenever
// a watcher is on the bus, and its menu exported by dbusmenu from a GtkMenu,
// which a click opens whichever call the panel makes of it (Activate,
// ContextMenu, or the menu's own). The item names no icon, which a panel
// would look up in a theme and draw as it finds it: it sends IconPixmap
// alone, the picture drawn at the usual panel sizes for the panel's light or
// dark theme: dark where the desktop names a dark GTK theme (through
// XSETTINGS, as GTK reads it), else as the desktop's settings portal says
// (org.freedesktop.appearance color-scheme), else GTK's theme preference.
// While no watcher is on the bus the picture stands in an XEmbed system tray
// (GtkStatusIcon), with the same menu on a click, drawn in the colours the
// tray announces on its selection's owner (_NET_SYSTEM_TRAY_COLORS, as GTK's
// own status icons read them), else for the tray's own pixels around the
// picture, else as for a panel. Every
// drawn picture has a rim of the other side's colour round what it draws, so
// that it reads on a panel of either side whatever the guess. All of it runs
// on the main thread.
#include <gdk/gdkx.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "gtk_menus.h"
#include "platform/base/log.h"

namespace platform::shell::detail {

namespace {

constexpr std::chrono::milliseconds kBound{5000};
constexpr const char* kTarget = "orvik_app_lib::platform::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsIface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr std::array kPixmapSizes{16, 22, 24, 32};

constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/>"
    "<signal name='NewIcon'/>"
    "<signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/>"
    "<signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "<signal name='NewIconThemePath'><arg name='icon_theme_path' type='s'/></signal>"
    "</interface></node>";

// The symbolic pictures' own colours (foreground, error, warning), and what
// they become on a light and on a dark panel: each at least 3:1 against the
// usual panel colours of its side, and against the rim, which is the other
// side's colour.
struct Palette {
    const char* foreground;
    const char* error;
    const char* warning;
    std::uint32_t rim;
};
constexpr std::array<const char*, 3> kSourceColours{"#2e3436", "#cc0000", "#f57900"};
constexpr Palette kLightPanel{"#1d2a22", "#c01c28", "#a35200", 0xffffff};
constexpr Palette kDarkPanel{"#ffffff", "#ff7b7b", "#ffa348", 0x000000};

// The colours an XEmbed tray announces (0xRRGGBB): its text, error and
// warning colours.
struct TrayColours {
    std::uint32_t foreground = 0, error = 0, warning = 0;
    bool operator==(const TrayColours&) const = default;
};

std::string css_colour(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", rgb & 0xffffff);
    return text;
}

// WCAG's relative luminance of an sRGB colour (0xRRGGBB).
double luminance(std::uint32_t rgb) {
    auto channel = [](std::uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}

// Whether text of this colour is light: the tray behind it is dark.
bool light(std::uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return 0.2126 * r + 0.7152 * g + 0.0722 * b > 127.5;
}

// Whether the dark panel's ink reads better on this background than the
// light panel's.
bool dark_behind(std::uint32_t rgb) {
    const double l = luminance(rgb);
    return (1.05) / (l + 0.05) > (l + 0.05) / (luminance(0x1d2a22) + 0.05);
}

// What a picture is drawn in: the symbolic picture's colours and its rim.
struct Inks {
    std::array<std::string, 3> colours;
    std::uint32_t rim = 0;
    bool operator==(const Inks&) const = default;
};

// What the symbolic picture's colours become: a panel's palette, or the
// tray's own colours, its error and warning colours where they are its
// own (a tray that gives its text colour for all of them keeps the
// picture's red and orange, for its side).
Inks inks(bool dark_panel, const std::optional<TrayColours>& tray) {
    if (!tray) {
        const Palette& p = dark_panel ? kDarkPanel : kLightPanel;
        return {{p.foreground, p.error, p.warning}, p.rim};
    }
    const Palette& side = light(tray->foreground) ? kDarkPanel : kLightPanel;
    return {{css_colour(tray->foreground), tray->error != tray->foreground ? css_colour(tray->error) : side.error,
             tray->warning != tray->foreground ? css_colour(tray->warning) : side.warning},
            side.rim};
}

// The rim's width at a picture's size: a pixel up to 23 px, two from 24.
int rim_width(int size) { return std::max(1, (size + 8) / 16); }

// `glyph` centred on a transparent square of `size` pixels, with a rim of
// `rim` round everything it draws, `width` pixels wide (a new reference).
GdkPixbuf* with_rim(GdkPixbuf* glyph, int size, int width, std::uint32_t rim) {
    const int gw = gdk_pixbuf_get_width(glyph), gh = gdk_pixbuf_get_height(glyph);
    const int gn = gdk_pixbuf_get_n_channels(glyph), gstride = gdk_pixbuf_get_rowstride(glyph);
    const bool galpha = gdk_pixbuf_get_has_alpha(glyph);
    const guchar* gp = gdk_pixbuf_read_pixels(glyph);
    const int ox = (size - gw) / 2, oy = (size - gh) / 2;
    const std::size_t n = static_cast<std::size_t>(size) * size;
    std::vector<float> alpha(n, 0.0f);
    std::vector<std::array<float, 3>> colour(n, {0, 0, 0});
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            const int cx = x + ox, cy = y + oy;
            if (cx < 0 || cy < 0 || cx >= size || cy >= size) continue;
            const guchar* p = gp + static_cast<std::ptrdiff_t>(y) * gstride + x * gn;
            const std::size_t i = static_cast<std::size_t>(cy) * size + cx;
            alpha[i] = galpha ? p[3] / 255.0f : 1.0f;
            colour[i] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        }
    // The rim: the glyph's cover spread over the pixels within `width` and a
    // half of it.
    const double reach = (width + 0.5) * (width + 0.5);
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    const int stride = gdk_pixbuf_get_rowstride(out);
    guchar* op = gdk_pixbuf_get_pixels(out);
    const float rim_rgb[3] = {static_cast<float>((rim >> 16) & 0xff), static_cast<float>((rim >> 8) & 0xff),
                              static_cast<float>(rim & 0xff)};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            float spread = 0;
            for (int dy = -width; dy <= width; ++dy)
                for (int dx = -width; dx <= width; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= size || sy >= size || dx * dx + dy * dy > reach) continue;
                    spread = std::max(spread, alpha[static_cast<std::size_t>(sy) * size + sx]);
                }
            const std::size_t i = static_cast<std::size_t>(y) * size + x;
            const float a = alpha[i], under = spread * (1 - a), cover = a + under;
            guchar* o = op + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
            for (int c = 0; c < 3; ++c)
                o[c] = cover > 0 ? static_cast<guchar>(std::lround((colour[i][c] * a + rim_rgb[c] * under) / cover)) : 0;
            o[3] = static_cast<guchar>(std::lround(cover * 255));
        }
    return out;
}

// The colours announced by the XEmbed tray of the default screen, if one
// is there and gives them: twelve 16-bit channels (text, error, warning,
// success).
std::optional<TrayColours> xembed_tray_colours() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* d = GDK_DISPLAY_XDISPLAY(display);
    char selection[32];
    std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(d));
    gdk_x11_display_error_trap_push(display);
    std::optional<TrayColours> out;
    if (const ::Window owner = XGetSelectionOwner(d, XInternAtom(d, selection, False))) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, owner, XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12, False, XA_CARDINAL,
                               &type, &format, &count, &left, &data) == Success &&
            data && format == 32 && count >= 9) {
            const auto* c = reinterpret_cast<const unsigned long*>(data);
            auto rgb = [&](int i) {
                auto channel = [&](int k) { return static_cast<std::uint32_t>((c[i + k] & 0xffff) >> 8); };
                return (channel(0) << 16) | (channel(1) << 8) | channel(2);
            };
            out = TrayColours{rgb(0), rgb(3), rgb(6)};
        }
        if (data) XFree(data);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return out;
}

std::string take_error(GError* e) {
    std::string t = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return t;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One picture in the item's wire form: width, height, ARGB32 in network
// byte order (A, R, G, B a pixel), rows top to bottom.
GVariant* argb_entry(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + x * n;
            guchar* o = &argb[(static_cast<std::size_t>(y) * w + x) * 4];
            o[0] = alpha ? p[3] : 0xff;
            o[1] = p[0];
            o[2] = p[1];
            o[3] = p[2];
        }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", w, h, bytes);
}

// An SVG picture drawn at `size` pixels square; null when it cannot be.
GdkPixbuf* draw_symbolic(const std::string& svg, int size) {
    GError* e = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &e);
    if (!loader) {
        log::warn(kTarget, "Cannot draw the tray picture: {}", take_error(e));
        return nullptr;
    }
    gdk_pixbuf_loader_set_size(loader, size, size);
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &e) &&
        gdk_pixbuf_loader_close(loader, &e)) {
        out = gdk_pixbuf_loader_get_pixbuf(loader);
        if (out) g_object_ref(out);
    } else {
        log::warn(kTarget, "Cannot draw the tray picture: {}", take_error(e));
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class StatusNotifierTray final : public TrayIcon {
public:
    StatusNotifierTray(MainThread& main, TrayOptions o)
        : main_(main),
          actions_(std::make_shared<MenuActions>()),
          id_(o.id),
          title_(o.tooltip),
          theme_path_(o.icon_theme_path),
          symbolic_(o.icon_name) {
        actions_->on_item = std::move(o.on_menu_event);
        if (auto img = gdk_decode_png_file(o.icon)) image_ = std::move(*img);
        GError* e = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!bus_) {
            log::warn(kTarget, "No session bus for the tray: {}", take_error(e));
        } else {
            export_item();
            follow_theme();
        }
        menu_server_ = dbusmenu_server_new(kMenuPath);
        install(Menu{});
        render();
    }
    ~StatusNotifierTray() override {
        if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
        if (fallback_) {
            g_signal_handlers_disconnect_by_data(fallback_, this);
            g_object_unref(fallback_);
            gdk_window_remove_filter(nullptr, on_x_event, this);
        }
        if (fallback_picture_) g_object_unref(fallback_picture_);
        if (sample_timer_) g_source_remove(sample_timer_);
        if (portal_watch_) g_bus_unwatch_name(portal_watch_);
        if (bus_ && setting_signal_) g_dbus_connection_signal_unsubscribe(bus_, setting_signal_);
        if (gtk_settings_) g_signal_handlers_disconnect_by_data(gtk_settings_, this);
        if (portal_read_) g_cancellable_cancel(portal_read_);
        if (portal_read_) g_object_unref(portal_read_);
        if (bus_ && object_) g_dbus_connection_unregister_object(bus_, object_);
        if (node_) g_dbus_node_info_unref(node_);
        if (menu_server_) g_object_unref(menu_server_);
        if (menu_root_) g_object_unref(menu_root_);
        if (menu_) g_object_unref(menu_);
        if (pixmaps_) g_variant_unref(pixmaps_);
        if (bus_) g_object_unref(bus_);
    }

    std::expected<void, std::string> set_icon(const std::filesystem::path& path, const Image& image,
                                              const std::string& theme_name) override {
        return on_main([this, image, theme_name] {
            symbolic_ = theme_name;
            image_ = image;
            render();
            emit("NewIcon", nullptr);
            if (attention_) emit("NewAttentionIcon", nullptr);
            update_fallback();
        });
    }
    std::expected<void, std::string> set_menu(const Menu& menu) override {
        return on_main([this, menu] {
            install(menu);
            if (!shown_) show();
        });
    }
    std::expected<void, std::string> set_tooltip(const std::string& text) override {
        return on_main([this, text] {
            title_ = text;
            emit("NewTitle", nullptr);
            emit("NewToolTip", nullptr);
            update_fallback();
        });
    }
    std::expected<void, std::string> set_visible(bool visible) override {
        return on_main([this, visible] {
            visible_ = visible;
            emit("NewStatus", g_variant_new("(s)", status()));
            update_fallback();
        });
    }
    std::expected<void, std::string> set_attention(bool needed) override {
        return on_main([this, needed] {
            if (attention_ == needed) return;
            attention_ = needed;
            emit("NewAttentionIcon", nullptr);
            emit("NewStatus", g_variant_new("(s)", status()));
        });
    }

private:
    const char* status() const { return !visible_ ? "Passive" : attention_ ? "NeedsAttention" : "Active"; }

    void export_item() {
        GError* e = nullptr;
        node_ = g_dbus_node_info_new_for_xml(kItemXml, &e);
        if (!node_) {
            log::error(kTarget, "The tray item's interface: {}", take_error(e));
            return;
        }
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &e);
        if (!object_) log::error(kTarget, "Cannot export the tray item: {}", take_error(e));
    }

    void emit(const char* signal, GVariant* args) {
        if (!bus_ || !object_) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        GError* e = nullptr;
        if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemIface, signal, args, &e))
            log::warn(kTarget, "The tray's {} signal: {}", signal, take_error(e));
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer data) {
        // The item is a menu (ItemIsMenu), which a host that honours it opens
        // itself. One that activates the item, or asks it for its context
        // menu, has the menu opened at the pointer; where it cannot be, an
        // activation learns that the item has no action of its own, and a
        // host that falls back on the menu opens it.
        const std::string_view m = method;
        auto* self = static_cast<StatusNotifierTray*>(data);
        if ((m == "Activate" || m == "ContextMenu") && !self->pop_up_menu() && m == "Activate")
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported",
                                                       "The item is a menu");
        else g_dbus_method_invocation_return_value(inv, nullptr);
    }

    // The menu at the pointer, on an X11 display (where a menu of no window
    // of ours can be placed); whether it shows.
    bool pop_up_menu() {
        GdkDisplay* display = gdk_display_get_default();
        if (!menu_ || !display || !GDK_IS_X11_DISPLAY(display)) return false;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return false;
        // A call carries no event to place the menu by: it stands at the
        // pointer's place on the screen.
        GdkScreen* screen = nullptr;
        GdkRectangle at{0, 0, 1, 1};
        gdk_device_get_position(pointer, &screen, &at.x, &at.y);
        GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : gdk_get_default_root_window();
        if (!root) return false;
        gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        return gtk_widget_get_visible(menu_);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError** error, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const std::string_view p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->id_.c_str());
        if (p == "Title") return g_variant_new_string(self->title_.c_str());
        if (p == "Status") return g_variant_new_string(self->status());
        if (p == "WindowId") return g_variant_new_int32(0);
        // No name a theme could answer: the picture is the item's own.
        if (p == "IconName" || p == "IconThemePath") return g_variant_new_string("");
        if (p == "IconPixmap")
            return self->pixmaps_ ? g_variant_ref(self->pixmaps_) : g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        // Asking for attention, the item shows its own picture (the look
        // chosen for it), which a host that blinks or swaps pictures keeps.
        if (p == "AttentionIconPixmap" && self->attention_ && self->pixmaps_) return g_variant_ref(self->pixmaps_);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 self->title_.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    // The item goes to the watcher (or the stand-in shows) once it has its
    // first menu: a host that read it before would open an empty one.
    void show() {
        shown_ = true;
        if (bus_)
            watcher_watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                            on_watcher_appeared, on_watcher_vanished, this, nullptr);
        else show_fallback();
    }
    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        // A watcher that comes (or comes back) learns of the item.
        auto* self = static_cast<StatusNotifierTray*>(data);
        self->watched_ = true;
        self->update_fallback();
        g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               on_registered, data);
    }
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<StatusNotifierTray*>(data)->show_fallback();
    }

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The XEmbed stand-in: made the first time no watcher is there, shown
    // while none is and the item is visible.
    void show_fallback() {
        watched_ = false;
        if (!fallback_) {
            fallback_ = gtk_status_icon_new();
            auto popup = +[](GtkStatusIcon* icon, guint, guint, gpointer self) { open_menu_of(icon, self); };
            g_signal_connect(fallback_, "activate", G_CALLBACK(open_menu_of), this);
            g_signal_connect(fallback_, "popup-menu", G_CALLBACK(popup), this);
            // A tray that takes the picture, or changes its colours, has it
            // drawn for them.
            auto embedded = +[](GObject*, GParamSpec*, gpointer self) {
                auto* t = static_cast<StatusNotifierTray*>(self);
                t->follow_tray();
                t->sample_soon();
            };
            g_signal_connect(fallback_, "notify::embedded", G_CALLBACK(embedded), this);
            // Drawn at the size the tray gives it, not scaled by GTK.
            auto resized = +[](GtkStatusIcon*, gint size, gpointer self) -> gboolean {
                auto* t = static_cast<StatusNotifierTray*>(self);
                if (size <= 0 || size == t->fallback_size_) return FALSE;
                t->fallback_size_ = size;
                t->render_fallback();
                t->update_fallback();
                t->sample_soon();
                return TRUE;
            };
            g_signal_connect(fallback_, "size-changed", G_CALLBACK(resized), this);
            gdk_window_add_filter(nullptr, on_x_event, this);
        }
        follow_tray();
        update_fallback();
    }
    static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer data) {
        const auto* e = static_cast<const XEvent*>(event);
        auto* self = static_cast<StatusNotifierTray*>(data);
        if (e->type == PropertyNotify) {
            if (!self->colours_atom_)
                self->colours_atom_ = XInternAtom(e->xproperty.display, "_NET_SYSTEM_TRAY_COLORS", False);
            if (e->xproperty.atom == self->colours_atom_) self->follow_tray();
        } else if ((e->type == ConfigureNotify || e->type == ReparentNotify || e->type == MapNotify ||
                    e->type == Expose) &&
                   e->xany.window == self->plug()) {
            // Laid out again, or drawn over: the tray behind may differ.
            self->sample_soon();
        }
        return GDK_FILTER_CONTINUE;
    }
    void follow_tray() {
        const auto colours = xembed_tray_colours();
        if (colours == tray_colours_ && fallback_picture_) return;
        tray_colours_ = colours;
        render_fallback();
        update_fallback();
    }
    // The X window the XEmbed tray holds; 0 before there is one.
    ::Window plug() const {
        if (!fallback_) return 0;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return gtk_status_icon_get_x11_window_id(fallback_);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // The tray's pixels are read once it has settled: a tray paints its
    // background and lays its icons out in steps.
    void sample_soon() {
        if (sample_timer_) g_source_remove(sample_timer_);
        sample_timer_ = g_timeout_add(150, [](gpointer self) -> gboolean {
            auto* t = static_cast<StatusNotifierTray*>(self);
            t->sample_timer_ = 0;
            t->sample_tray();
            return G_SOURCE_REMOVE;
        }, this);
    }
    void sample_tray() {
        const auto dark = tray_behind_is_dark();
        if (!dark || dark == behind_dark_) return;
        behind_dark_ = dark;
        render_fallback();
        update_fallback();
    }
    // Whether the tray is dark behind the picture, as the screen shows it at
    // the picture's corners (which no look draws on): most of them dark;
    // none where the picture is not shown or the screen cannot be read.
    std::optional<bool> tray_behind_is_dark() const {
        const ::Window xid = plug();
        GdkDisplay* display = gdk_display_get_default();
        if (!xid || !display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
        Display* d = GDK_DISPLAY_XDISPLAY(display);
        gdk_x11_display_error_trap_push(display);
        std::optional<bool> out;
        XWindowAttributes a{}, root{};
        int x = 0, y = 0;
        ::Window child = 0;
        if (XGetWindowAttributes(d, xid, &a) && a.map_state == IsViewable && a.width >= 4 && a.height >= 4 &&
            XGetWindowAttributes(d, a.root, &root) && XTranslateCoordinates(d, xid, a.root, 0, 0, &x, &y, &child) &&
            x >= 0 && y >= 0 && x + a.width <= root.width && y + a.height <= root.height)
            if (XImage* img = XGetImage(d, a.root, x, y, a.width, a.height, AllPlanes, ZPixmap)) {
                const Visual* v = root.visual;
                auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
                    if (!mask) return 0;
                    int shift = 0;
                    while (!((mask >> shift) & 1)) ++shift;
                    const unsigned long top = mask >> shift;
                    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / top);
                };
                int dark = 0, all = 0;
                const int w = a.width, h = a.height;
                for (const auto& [cx, cy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, h - 1}, {1, h - 1}, {0, h - 2},
                                             {1, h - 2}, {w - 1, h - 1}, {w - 2, h - 1}, {w - 1, h - 2}, {w - 2, h - 2}}) {
                    const unsigned long p = XGetPixel(img, cx, cy);
                    const std::uint32_t rgb = (channel(p, v->red_mask) << 16) | (channel(p, v->green_mask) << 8) |
                                              channel(p, v->blue_mask);
                    dark += dark_behind(rgb);
                    ++all;
                }
                out = dark * 2 > all;
                XDestroyImage(img);
            }
        gdk_x11_display_error_trap_pop_ignored(display);
        return out;
    }
    static void open_menu_of(GtkStatusIcon*, gpointer self) { static_cast<StatusNotifierTray*>(self)->pop_up_menu(); }
    void update_fallback() {
        if (!fallback_) return;
        if (fallback_picture_) gtk_status_icon_set_from_pixbuf(fallback_, fallback_picture_);
        gtk_status_icon_set_tooltip_text(fallback_, title_.c_str());
        // Its title is what a screen reader names it by.
        gtk_status_icon_set_title(fallback_, title_.c_str());
        gtk_status_icon_set_visible(fallback_, visible_ && !watched_);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS

    static void on_registered(GObject* bus, GAsyncResult* res, gpointer) {
        GError* e = nullptr;
        if (GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &e)) g_variant_unref(r);
        else log::warn(kTarget, "The StatusNotifier watcher refused the tray item: {}", take_error(e));
    }

    // The panel's theme: the portal's color-scheme (1 dark, 2 light) while a
    // portal answers with one, GTK's preference otherwise.
    void follow_theme() {
        gtk_settings_ = gtk_settings_get_default();
        if (gtk_settings_) {
            auto changed = +[](GObject*, GParamSpec*, gpointer self) { static_cast<StatusNotifierTray*>(self)->theme_may_change(); };
            g_signal_connect(gtk_settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
            g_signal_connect(gtk_settings_, "notify::gtk-theme-name", G_CALLBACK(changed), this);
        }
        setting_signal_ = g_dbus_connection_signal_subscribe(
            bus_, kPortal, kSettingsIface, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
            on_setting_changed, this, nullptr);
        portal_watch_ = g_bus_watch_name_on_connection(
            bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<StatusNotifierTray*>(self)->read_scheme(true); },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* t = static_cast<StatusNotifierTray*>(self);
                t->scheme_ = 0;
                t->theme_may_change();
            },
            this, nullptr);
    }

    // ReadOne, and Read on a portal older than it.
    void read_scheme(bool one) {
        if (portal_read_) {
            g_cancellable_cancel(portal_read_);
            g_object_unref(portal_read_);
        }
        portal_read_ = g_cancellable_new();
        g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettingsIface, one ? "ReadOne" : "Read",
                               g_variant_new("(ss)", kAppearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, portal_read_,
                               one ? on_read_one : on_read, this);
    }
    static void on_read_one(GObject* bus, GAsyncResult* res, gpointer self) { read_done(bus, res, self, true); }
    static void on_read(GObject* bus, GAsyncResult* res, gpointer self) { read_done(bus, res, self, false); }
    static void read_done(GObject* bus, GAsyncResult* res, gpointer data, bool one) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &e);
        if (!r && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(e);
            return;  // the tray is going, or a newer read runs
        }
        auto* self = static_cast<StatusNotifierTray*>(data);
        if (!r) {
            const bool older = one && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            log::debug(kTarget, "The settings portal has no colour scheme: {}", take_error(e));
            if (older) self->read_scheme(false);
            return;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        self->take_scheme(v);
        g_variant_unref(v);
        g_variant_unref(r);
    }
    static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* params, gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* v = nullptr;
        g_variant_get(params, "(&s&sv)", &ns, &key, &v);
        if (std::string_view(ns) == kAppearance && std::string_view(key) == "color-scheme")
            static_cast<StatusNotifierTray*>(data)->take_scheme(v);
        g_variant_unref(v);
    }
    // A value as Read gives it is wrapped once more.
    void take_scheme(GVariant* v) {
        GVariant* inner = g_variant_ref(v);
        while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
            GVariant* next = g_variant_get_variant(inner);
            g_variant_unref(inner);
            inner = next;
        }
        scheme_ = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
        g_variant_unref(inner);
        theme_may_change();
    }

    bool dark_panel() const {
        // A GTK panel draws in the theme the desktop names.
        if (named_theme_is_dark()) return true;
        if (scheme_ == 1) return true;
        if (scheme_ == 2) return false;
        return prefers_dark();
    }
    void theme_may_change() {
        if (dark_panel() == drawn_dark_ && pixmaps_) return;
        render();
        emit("NewIcon", nullptr);
        update_fallback();
    }

    // IconPixmap for the picture shown now: the symbolic picture in the
    // panel's palette, or, without one, the picture file scaled.
    void render() {
        drawn_dark_ = dark_panel();
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        for (int size : kPixmapSizes)
            if (GdkPixbuf* pic = picture(size, inks(drawn_dark_, std::nullopt))) {
                g_variant_builder_add_value(&b, argb_entry(pic));
                g_object_unref(pic);
            }
        if (pixmaps_) g_variant_unref(pixmaps_);
        pixmaps_ = g_variant_ref_sink(g_variant_builder_end(&b));
        render_fallback();
    }
    // The picture in the XEmbed tray, at the size it gives (the largest
    // panel size until it gives one): for the tray's colours where it gives
    // them, else for its pixels behind the picture.
    void render_fallback() {
        GdkPixbuf* pic = picture(fallback_size_, inks(behind_dark_.value_or(dark_panel()), tray_colours_));
        if (!pic) return;
        if (fallback_picture_) g_object_unref(fallback_picture_);
        fallback_picture_ = pic;
    }
    // The picture shown now at `size` pixels, with its rim: the symbolic one
    // in these inks, or, without one, the picture file scaled; null when
    // neither can be drawn.
    GdkPixbuf* picture(int size, const Inks& to) const {
        const int rim = rim_width(size), inner = size - 2 * rim;
        GdkPixbuf* glyph = nullptr;
        if (!symbolic_.empty() && !theme_path_.empty())
            if (auto svg = read_text(theme_path_ / "hicolor/scalable/status" / (symbolic_ + ".svg"))) {
                for (std::size_t i = 0; i < kSourceColours.size(); ++i) replace_all(*svg, kSourceColours[i], to.colours[i]);
                glyph = draw_symbolic(*svg, inner);
            }
        if (!glyph && image_.width > 0 && image_.height > 0 &&
            image_.rgba.size() == static_cast<std::size_t>(image_.width) * image_.height * 4) {
            GdkPixbuf* file = gdk_pixbuf_new_from_data(image_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image_.width,
                                                       image_.height, image_.width * 4, nullptr, nullptr);
            glyph = gdk_pixbuf_scale_simple(file, inner, inner, GDK_INTERP_BILINEAR);
            g_object_unref(file);
        }
        if (!glyph) return nullptr;
        GdkPixbuf* out = with_rim(glyph, size, rim, to.rim);
        g_object_unref(glyph);
        return out;
    }

    void install(const Menu& menu) {
        GtkWidget* m = gtk_menu_new();
        g_object_ref_sink(m);
        // The accelerators only show (the menu opens on the host's side);
        // the group lives as long as the menu.
        GtkAccelGroup* accel = gtk_accel_group_new();
        g_object_set_data_full(G_OBJECT(m), "vokra-accel", accel, g_object_unref);
        gtk_menu_set_accel_group(GTK_MENU(m), accel);
        fill_gtk_menu(GTK_MENU_SHELL(m), menu, actions_, accel);
        gtk_widget_show_all(m);
        DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(m);
        dbusmenu_server_set_root(menu_server_, root);
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
        if (menu_root_) g_object_unref(menu_root_);
        menu_ = m;
        menu_root_ = root;
    }

    template <class F>
    std::expected<void, std::string> on_main(F f) {
        auto r = main_.call(std::move(f), kBound);
        if (!r) return std::unexpected(std::string(to_string(r.error())));
        return {};
    }

    MainThread& main_;
    std::shared_ptr<MenuActions> actions_;
    std::string id_, title_;
    std::filesystem::path theme_path_;
    std::string symbolic_;
    Image image_;
    bool visible_ = true;
    bool attention_ = false;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0, watcher_watch_ = 0, portal_watch_ = 0, setting_signal_ = 0;
    GCancellable* portal_read_ = nullptr;
    GtkSettings* gtk_settings_ = nullptr;
    guint32 scheme_ = 0;
    bool drawn_dark_ = false;
    GVariant* pixmaps_ = nullptr;
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* menu_root_ = nullptr;
    GtkWidget* menu_ = nullptr;
    bool shown_ = false;  // the first menu is in: the item is shown
    bool watched_ = false;
    GtkStatusIcon* fallback_ = nullptr;
    GdkPixbuf* fallback_picture_ = nullptr;
    std::optional<TrayColours> tray_colours_;
    std::optional<bool> behind_dark_;  // the tray's pixels behind the picture
    int fallback_size_ = kPixmapSizes.back();
    guint sample_timer_ = 0;
    Atom colours_atom_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<TrayIcon>, std::string> status_notifier_tray(MainThread& main, TrayOptions options) {
    auto r = main.call(
        [&main, o = std::move(options)]() mutable { return std::make_shared<StatusNotifierTray>(main, std::move(o)); },
        kBound);
    if (!r) return std::unexpected(std::string(to_string(r.error())));
    return std::shared_ptr<TrayIcon>(*r);
}

}  // namespace platform::shell::detail
