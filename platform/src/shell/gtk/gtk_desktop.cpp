// The desktop on GTK 3 with WebKitGTK 4.1: one GtkWindow holding one web
// view per window, on the shell's GLib main loop. Part of the desktop module.
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#endif
#include <webkit2/webkit2.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../desktop.h"
#include "gtk_menus.h"

namespace platform::shell::detail {

namespace {

// Whether a font of the family is installed (fontconfig's own folding of names).
bool family_installed(const FcChar8* family) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, family);
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, p, os);
    const bool any = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(os);
    FcPatternDestroy(p);
    return any;
}

}  // namespace

// The first installed family of those fontconfig's rules put in place of
// system-ui, as the web view draws it (Cantarell where GNOME's fonts are
// installed). The name is a family's as it stands: in fontconfig's name
// syntax "system-ui" is the family "system" at a size.
const std::string& desktop_font_family() {
    static const std::string family = [] {
        std::string out;
        FcPattern* want = FcPatternCreate();
        FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>("system-ui"));
        FcConfigSubstitute(nullptr, want, FcMatchPattern);
        FcDefaultSubstitute(want);
        FcChar8* name = nullptr;
        for (int i = 0; out.empty() && FcPatternGetString(want, FC_FAMILY, i, &name) == FcResultMatch; ++i)
            if (name && family_installed(name)) out = reinterpret_cast<const char*>(name);
        FcResult result = FcResultNoMatch;
        if (out.empty())
            if (FcPattern* got = FcFontMatch(nullptr, want, &result)) {
                if (FcPatternGetString(got, FC_FAMILY, 0, &name) == FcResultMatch && name)
                    out = reinterpret_cast<const char*>(name);
                FcPatternDestroy(got);
            }
        FcPatternDestroy(want);
        return out;
    }();
    return family;
}

namespace {

constexpr std::chrono::milliseconds kBound{5000};

class GtkDesktop;

// GTK's message and file dialogs, transient for the main window when there is one.
class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    void message(const MessageDialog& d, std::function<void(bool)> done) override {
        const GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                                    : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                    : d.buttons == MessageDialog::Buttons::Ok ? GTK_MESSAGE_INFO
                                                                              : GTK_MESSAGE_QUESTION;
        GtkWidget* w = gtk_message_dialog_new(parent_(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
        if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
        const bool yes_no = d.buttons == MessageDialog::Buttons::YesNo;
        if (d.buttons != MessageDialog::Buttons::Ok)
            gtk_dialog_add_button(GTK_DIALOG(w), d.cancel_label.value_or(yes_no ? "_No" : "_Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(w), d.ok_label.value_or(yes_no ? "_Yes" : "_OK").c_str(), GTK_RESPONSE_OK);
        auto* cb = new std::function<void(bool)>(std::move(done));
        g_signal_connect(w, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                             auto* f = static_cast<std::function<void(bool)>*>(p);
                             (*f)(response == GTK_RESPONSE_OK);
                             delete f;
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         cb);
        gtk_widget_show_all(w);
    }

    void open(const FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        auto* chooser = gtk_file_chooser_native_new(d.title.c_str(), parent_(),
                                                    d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
        prepare(GTK_FILE_CHOOSER(chooser), d);
        run(chooser, [done](GtkFileChooser* fc, bool ok) {
            if (!ok) return done(std::nullopt);
            std::vector<std::string> out;
            GSList* files = gtk_file_chooser_get_filenames(fc);
            for (GSList* i = files; i; i = i->next) {
                out.emplace_back(static_cast<char*>(i->data));
                g_free(i->data);
            }
            g_slist_free(files);
            done(out);
        });
    }

    void save(const FileDialog& d, std::function<void(std::optional<std::string>)> done) override {
        auto* chooser = gtk_file_chooser_native_new(d.title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        prepare(GTK_FILE_CHOOSER(chooser), d);
        run(chooser, [done](GtkFileChooser* fc, bool ok) {
            if (!ok) return done(std::nullopt);
            char* name = gtk_file_chooser_get_filename(fc);
            std::optional<std::string> out = name ? std::optional<std::string>(name) : std::nullopt;
            g_free(name);
            done(out);
        });
    }

private:
    static void prepare(GtkFileChooser* fc, const FileDialog& d) {
        if (d.default_path) gtk_file_chooser_set_current_name(fc, std::filesystem::path(*d.default_path).filename().c_str());
        for (const auto& f : d.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
    }
    static void run(GtkFileChooserNative* chooser, std::function<void(GtkFileChooser*, bool)> done) {
        auto* cb = new std::function<void(GtkFileChooser*, bool)>(std::move(done));
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* n, gint response, gpointer p) {
                             auto* f = static_cast<std::function<void(GtkFileChooser*, bool)>*>(p);
                             (*f)(GTK_FILE_CHOOSER(n), response == GTK_RESPONSE_ACCEPT);
                             delete f;
                             g_object_unref(n);
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
    std::function<GtkWindow*()> parent_;
};

// The desktop's text scaling as WebKit applies it to a page: GTK's Xft DPI
// (from XSETTINGS, which GNOME's text-scaling-factor sets, or the Xft.dpi
// resource) over 96.
double text_scale() {
    GtkSettings* s = gtk_settings_get_default();
    gint dpi = -1;
    if (s) g_object_get(s, "gtk-xft-dpi", &dpi, nullptr);
    return dpi > 0 ? dpi / 1024.0 / 96.0 : 1.0;
}

// The pixels of the capsule drawn in `area` as a region.
cairo_region_t* capsule_region(const Area& area) {
    cairo_region_t* out = cairo_region_create();
    for (const Rect& r : capsule_pixels(area)) {
        const cairo_rectangle_int_t band{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(out, &band);
    }
    return out;
}
}  // namespace

bool theme_is_dark(const std::string& name) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A part of the name that says so: "Adwaita-dark", "Arc-Darker", "Yaru_dark", "Materia-dark-compact".
    for (std::size_t at = 0; at < lower.size();) {
        const std::size_t end = std::min(lower.find_first_of("-_ .", at), lower.size());
        if (lower.compare(at, 4, "dark") == 0) return true;
        at = end + 1;
    }
    return false;
}

bool named_theme_is_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gchar* name = nullptr;
    g_object_get(s, "gtk-theme-name", &name, nullptr);
    const std::string theme = name ? name : "";
    g_free(name);
    return theme_is_dark(theme);
}

bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean dark = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark || named_theme_is_dark();
}

namespace {

#ifdef GDK_WINDOWING_X11
// An unmanaged X11 window's frames drawn again while the compositor has not
// said it shows the last (_NET_WM_FRAME_DRAWN): every 300 ms, 20 times at
// most until it says so. Mutter, busy as such a window maps, at times comes
// to it while it draws and holds its picture back until it draws once more.
// Only under a compositor that says so of the frames it shows (main thread).
class FrameResend {
public:
    static void attach(GtkWidget* w) {
        GdkWindow* g = gtk_widget_get_window(w);
        if (!g || !GDK_IS_X11_WINDOW(g)) return;
        g_object_set_data_full(G_OBJECT(w), kKey, new FrameResend(w, g),
                               +[](gpointer p) { delete static_cast<FrameResend*>(p); });
    }
    // Before the window's GdkWindow goes.
    static void detach(GtkWidget* w) { g_object_set_data(G_OBJECT(w), kKey, nullptr); }
    FrameResend(const FrameResend&) = delete;
    FrameResend& operator=(const FrameResend&) = delete;
    ~FrameResend() {
        if (timer_) g_source_remove(timer_);
        g_signal_handler_disconnect(clock_, painted_);
        gdk_window_remove_filter(window_, on_event, this);
    }

private:
    static constexpr const char* kKey = "vokra-frame-resend";
    FrameResend(GtkWidget* w, GdkWindow* g)
        : widget_(w),
          window_(g),
          clock_(gdk_window_get_frame_clock(g)),
          frame_drawn_(gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(g), "_NET_WM_FRAME_DRAWN")) {
        gdk_window_add_filter(window_, on_event, this);
        painted_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                        static_cast<FrameResend*>(self)->painted();
                                    }),
                                    this);
    }
    static GdkFilterReturn on_event(GdkXEvent* xe, GdkEvent*, gpointer p) {
        auto* self = static_cast<FrameResend*>(p);
        const auto* e = static_cast<XEvent*>(xe);
        if (e->type == ClientMessage && e->xclient.message_type == self->frame_drawn_) {
            self->shown_ = true;
            self->tries_ = 0;
        }
        return GDK_FILTER_CONTINUE;
    }
    void painted() {
        GdkScreen* screen = gdk_window_get_screen(window_);
        if (!gdk_screen_is_composited(screen) ||
            !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN")))
            return;
        shown_ = false;
        if (!timer_) timer_ = g_timeout_add(300, on_timer, this);
    }
    static gboolean on_timer(gpointer p) {
        auto* self = static_cast<FrameResend*>(p);
        self->timer_ = 0;
        if (!self->shown_ && gtk_widget_get_mapped(self->widget_) && self->tries_ < 20) {
            ++self->tries_;
            gtk_widget_queue_draw(self->widget_);
        }
        return G_SOURCE_REMOVE;
    }

    GtkWidget* widget_;
    GdkWindow* window_;
    GdkFrameClock* clock_;
    Atom frame_drawn_;
    gulong painted_ = 0;
    guint timer_ = 0;
    bool shown_ = true;
    int tries_ = 0;
};
#endif

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(GtkDesktop* desktop, std::string label) : desktop_(desktop), label_(std::move(label)) {}
    ~GtkShellWindow() override = default;

    const std::string& label() const override { return label_; }
    std::expected<void, std::string> show() override {
        return on_main([](GtkWindow* w, WebKitWebView*) { gtk_widget_show_all(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> hide() override {
        return on_main([](GtkWindow* w, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> show_without_focus() override {
        return on_main([](GtkWindow* w, WebKitWebView*) {
            if (gtk_widget_get_visible(GTK_WIDGET(w))) return;
            // Mapped with a user time of 0, which window managers take as
            // "not on the user's behalf": no focus on map.
            const gboolean focus_on_map = gtk_window_get_focus_on_map(w);
            gtk_window_set_focus_on_map(w, FALSE);
            gtk_widget_show_all(GTK_WIDGET(w));
            gtk_window_set_focus_on_map(w, focus_on_map);
        });
    }
    std::expected<void, std::string> set_focus() override {
        return on_main([](GtkWindow* w, WebKitWebView* v) {
            gtk_window_present_with_time(w, GDK_CURRENT_TIME);
            gtk_widget_grab_focus(GTK_WIDGET(v));
        });
    }
    std::expected<void, std::string> minimize() override {
        return on_main([](GtkWindow* w, WebKitWebView*) { gtk_window_iconify(w); });
    }
    std::expected<void, std::string> unminimize() override {
        return on_main([this](GtkWindow* w, WebKitWebView*) {
            gtk_window_deiconify(w);
            minimized_ = false;
        });
    }
    std::expected<void, std::string> center() override {
        return on_main([](GtkWindow* w, WebKitWebView*) {
            GdkDisplay* d = gdk_display_get_default();
            GdkMonitor* m = gdk_display_get_primary_monitor(d);
            if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
            if (!m) return;
            GdkRectangle area;
            gdk_monitor_get_workarea(m, &area);
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        });
    }
    std::expected<void, std::string> set_position(int x, int y) override {
        return on_main([x, y](GtkWindow* w, WebKitWebView*) {
            if (gtk_layer_is_layer_window(w)) {
                // A panel on a Wayland layer: placed from the output's top left corner.
                gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
                gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
                gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_TOP, y);
                gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_LEFT, x);
                return;
            }
            gtk_window_move(w, x, y);
        });
    }
    std::expected<void, std::string> set_size(int width, int height) override {
        return on_main([width, height](GtkWindow* w, WebKitWebView*) { gtk_window_resize(w, width, height); });
    }
    std::expected<bool, std::string> is_visible() override {
        return query<bool>([](GtkWindow* w, WebKitWebView*) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
    }
    std::expected<bool, std::string> is_minimized() override {
        return query<bool>([this](GtkWindow*, WebKitWebView*) { return minimized_; });
    }
    std::expected<bool, std::string> is_focused() override {
        return query<bool>([](GtkWindow* w, WebKitWebView*) { return gtk_window_is_active(w) != FALSE; });
    }
    std::expected<Theme, std::string> theme() override {
        return query<Theme>([](GtkWindow*, WebKitWebView*) { return prefers_dark() ? Theme::Dark : Theme::Light; });
    }
    std::expected<std::string, std::string> title() override {
        return query<std::string>([](GtkWindow* w, WebKitWebView*) {
            const char* t = gtk_window_get_title(w);
            return std::string(t ? t : "");
        });
    }
    std::expected<Rect, std::string> outer_rect() override {
        return query<Rect>([](GtkWindow* w, WebKitWebView*) {
            Rect r;
            gtk_window_get_position(w, &r.x, &r.y);
            gtk_window_get_size(w, &r.width, &r.height);
            return r;
        });
    }
    std::expected<Rect, std::string> inner_rect() override {
        return query<Rect>([](GtkWindow*, WebKitWebView* v) {
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(v), &a);
            return Rect{a.x, a.y, a.width, a.height};
        });
    }
    std::expected<double, std::string> scale_factor() override {
        return query<double>([](GtkWindow* w, WebKitWebView*) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
    }
    std::expected<void, std::string> eval(std::string script) override {
        return on_main([script = std::move(script)](GtkWindow*, WebKitWebView* v) {
            webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return on_main([ignore](GtkWindow* w, WebKitWebView*) {
            if (!gtk_widget_get_realized(GTK_WIDGET(w))) gtk_widget_realize(GTK_WIDGET(w));
            if (ignore) {
                cairo_region_t* none = cairo_region_create();
                gtk_widget_input_shape_combine_region(GTK_WIDGET(w), none);
                cairo_region_destroy(none);
            } else {
                gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
            }
        });
    }
    std::expected<void, std::string> set_drawn_area(std::optional<Area> area) override {
        return on_main([this, area](GtkWindow* w, WebKitWebView*) {
            drawn_ = area;
            apply_shape();
            gtk_widget_queue_draw(GTK_WIDGET(w));
        });
    }
    std::expected<void, std::string> set_zoom(double factor) override {
        // WebKit multiplies the zoom level by the screen's DPI over 96 itself.
        return on_main([factor](GtkWindow*, WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
    }
    std::expected<double, std::string> page_scale() override {
        return query<double>([](GtkWindow*, WebKitWebView* v) { return webkit_web_view_get_zoom_level(v) * text_scale(); });
    }
    std::expected<void, std::string> close() override;

    // Without a compositing manager the window's shape is its drawn area
    // (with no area, the whole window): the see-through rest would be black.
    // Under one the window keeps its whole box, see-through outside the
    // drawn area (cleared after each frame): a compositor may never follow a
    // change of the shape (marco keeps the first it saw), and one that draws
    // shadows is asked to draw none round the box (main thread).
    void apply_shape() {
        if (!window_) return;
        const bool composited = screen_ && gdk_screen_is_composited(screen_);
        if (!drawn_ || composited) {
            gtk_widget_shape_combine_region(GTK_WIDGET(window_), nullptr);
            set_x_shape(nullptr);
            return;
        }
        cairo_region_t* shape = capsule_region(*drawn_);
        gtk_widget_shape_combine_region(GTK_WIDGET(window_), shape);
        cairo_region_destroy(shape);
        set_x_shape(&*drawn_);
    }
    // Clears the window outside its drawn area (main thread; nothing
    // without an area).
    void clear_beside_drawn_area(GtkWidget* w, cairo_t* cr) const {
        if (!drawn_) return;
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
        for (const Rect& r : capsule_pixels(*drawn_)) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    // GDK hands the toplevel's shape to the X server only later, and after a
    // compositor has come and gone, at times never: the X window kept the
    // shape before while the page drew the pill anew. On X11 it is set on the
    // X window here at once, in the window's own pixels.
    void set_x_shape(const Area* area) {
#ifdef GDK_WINDOWING_X11
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!g || !GDK_IS_X11_WINDOW(g)) return;
        Display* d = GDK_WINDOW_XDISPLAY(g);
        const ::Window xid = GDK_WINDOW_XID(g);
        if (!area) {
            XShapeCombineMask(d, xid, ShapeBounding, 0, 0, None, ShapeSet);
        } else {
            std::vector<XRectangle> rects;
            for (const Rect& r : capsule_pixels(*area, gdk_window_get_scale_factor(g)))
                rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                                           static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
            XShapeCombineRectangles(d, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                                    YXBanded);
        }
        XFlush(d);
#else
        (void)area;
#endif
    }

    void build(const WindowOptions& o, const std::string& launch, bool debug);
    void destroyed() {
        if (composited_changed_) g_signal_handler_disconnect(screen_, composited_changed_);
        composited_changed_ = 0;
        window_ = nullptr;
        view_ = nullptr;
        box_ = nullptr;
        menu_bar_ = nullptr;
        accel_ = nullptr;
    }
    // Replaces the window's menu bar (main thread).
    void install_menu_bar(const Menu& menu, const std::shared_ptr<MenuActions>& actions) {
        if (!box_) return;
        if (menu_bar_) gtk_widget_destroy(menu_bar_);
        if (accel_) {
            gtk_window_remove_accel_group(window_, accel_);
            g_object_unref(accel_);
        }
        accel_ = gtk_accel_group_new();
        gtk_window_add_accel_group(window_, accel_);
        menu_bar_ = gtk_menu_bar_new();
        fill_gtk_menu(GTK_MENU_SHELL(menu_bar_), menu, actions, accel_);
        gtk_box_pack_start(box_, menu_bar_, FALSE, FALSE, 0);
        gtk_box_reorder_child(box_, menu_bar_, 0);
        gtk_widget_show_all(menu_bar_);
    }
    WebKitWebView* view() const { return view_; }
    void load(const std::string& url) {
        if (view_) webkit_web_view_load_uri(view_, url.c_str());
    }
    GtkWindow* gtk() const { return window_; }

    GtkDesktop* desktop_;
    bool minimized_ = false;

private:
    template <class F>
    std::expected<void, std::string> on_main(F f);
    template <class T, class F>
    std::expected<T, std::string> query(F f);

    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkBox* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    std::string origin_;
    std::optional<Area> drawn_;
    GdkScreen* screen_ = nullptr;
    gulong composited_changed_ = 0;
};

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(DesktopHost& host) : host_(host) {
        const auto& config = host_.config();
        if (config.icon) {
            icon_ = pixbuf_of(*config.icon);
            if (icon_) gtk_window_set_default_icon(icon_);
        }
        dialogs_ = std::make_unique<GtkDialogs>([this]() -> GtkWindow* {
            auto w = std::dynamic_pointer_cast<GtkShellWindow>(host_.window("main"));
            return w ? w->gtk() : nullptr;
        });
        if (GtkSettings* s = gtk_settings_get_default()) {
            auto changed = +[](GObject*, GParamSpec*, gpointer self) {
                static_cast<GtkDesktop*>(self)->host_.theme_changed(prefers_dark() ? Theme::Dark : Theme::Light);
            };
            g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
            g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(changed), this);
        }
    }

    DesktopHost& host() { return host_; }

    std::shared_ptr<Window> create_window(const WindowOptions& o, const std::string& launch) override {
        auto w = std::make_shared<GtkShellWindow>(this, o.label);
        w->build(o, launch, host_.config().debug_build);
        return w;
    }
    bool places_panels() override {
        // On X11 by position, on Wayland only as a layer (layer-shell).
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) return true;
#endif
        return gtk_layer_is_supported();
    }
    void set_skip_taskbar(Window& w, bool skip) override {
        if (auto* g = dynamic_cast<GtkShellWindow*>(&w); g && g->gtk()) gtk_window_set_skip_taskbar_hint(g->gtk(), skip);
    }
    void install_menu_bar(Window& w, const Menu& menu) override {
        if (auto* g = dynamic_cast<GtkShellWindow*>(&w)) g->install_menu_bar(menu, menu_actions_);
    }
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* d = gdk_display_get_default();
        const int n = d ? gdk_display_get_n_monitors(d) : 0;
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g, w;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &w);
            const char* model = gdk_monitor_get_model(m);
            out.push_back({model ? model : "monitor " + std::to_string(i), {g.x, g.y, g.width, g.height},
                           {w.x, w.y, w.width, w.height}, static_cast<double>(gdk_monitor_get_scale_factor(m)),
                           gdk_monitor_is_primary(m) != FALSE});
        }
        return out;
    }
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions o) override {
        return status_notifier_tray(host_.main_thread(), std::move(o));
    }
    Dialogs& dialogs() override { return *dialogs_; }
    // The seat's pointer.
    std::optional<PointerState> read_pointer() override {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!p) return std::nullopt;
        PointerState st;
        GdkScreen* screen = nullptr;
        gdk_device_get_position_double(p, &screen, &st.x, &st.y);
        GdkModifierType mask{};
        gdk_device_get_state(p, gdk_screen_get_root_window(screen ? screen : gdk_screen_get_default()), nullptr, &mask);
        st.left_button = (mask & GDK_BUTTON1_MASK) != 0;
        return st;
    }

    // What the standard items of the menu bar do: on the main window, and
    // the editing commands on its web view. Services, Hide Others and Show
    // All have nothing to act on here.
    void standard_action(StandardItem which) {
        auto w = std::dynamic_pointer_cast<GtkShellWindow>(host_.window("main"));
        GtkWindow* gw = w ? w->gtk() : nullptr;
        WebKitWebView* v = w ? w->view() : nullptr;
        auto edit = [v](const char* command) {
            if (v) webkit_web_view_execute_editing_command(v, command);
        };
        switch (which) {
            case StandardItem::About: show_about(gw); break;
            case StandardItem::Hide:
                if (gw) gtk_widget_hide(GTK_WIDGET(gw));
                break;
            case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
            case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
            case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
            case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
            case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
            case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
            case StandardItem::Minimize:
                if (gw) gtk_window_iconify(gw);
                break;
            case StandardItem::Zoom:
                if (gw) {
                    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
                    else gtk_window_maximize(gw);
                }
                break;
            case StandardItem::CloseWindow:
                if (w && gw && !host_.close_requested(*w)) gtk_widget_destroy(GTK_WIDGET(gw));
                break;
            case StandardItem::Services:
            case StandardItem::HideOthers:
            case StandardItem::ShowAll: break;
        }
    }

    // An RGBA picture as a pixbuf of its own (a new reference), or null.
    static GdkPixbuf* pixbuf_of(const Image& img) {
        if (img.width <= 0 || img.height <= 0 ||
            img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
            return nullptr;
        GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
        g_bytes_unref(bytes);
        return pb;
    }

    // The About dialog (one at a time): the product's name and version, the
    // program's icon and the panel's texts in the interface's language.
    void show_about(GtkWindow* parent) {
        if (about_dialog_) {
            gtk_window_present(GTK_WINDOW(about_dialog_));
            return;
        }
        const AboutPanel panel = host_.about_panel();
        const auto& config = host_.config();
        GtkWidget* d = gtk_about_dialog_new();
        auto* about = GTK_ABOUT_DIALOG(d);
        gtk_about_dialog_set_program_name(about, config.product_name.c_str());
        gtk_about_dialog_set_version(about, config.version.c_str());
        if (!panel.website.empty()) gtk_about_dialog_set_website(about, panel.website.c_str());
        if (!panel.website.empty()) {
            // The address itself as the link's text: the toolkit's default
            // label follows the process locale, not the interface's language.
            std::string_view shown = panel.website;
            if (auto at = shown.find("://"); at != std::string_view::npos) shown.remove_prefix(at + 3);
            while (!shown.empty() && shown.back() == '/') shown.remove_suffix(1);
            gtk_about_dialog_set_website_label(about, std::string(shown).c_str());
        }
        if (icon_) {
            // The window icon drawn large: scaled from the picture, never a missing-image sign.
            const int side = 128;
            GdkPixbuf* big = gdk_pixbuf_get_width(icon_) >= side
                                 ? GDK_PIXBUF(g_object_ref(icon_))
                                 : gdk_pixbuf_scale_simple(icon_, side, side, GDK_INTERP_BILINEAR);
            gtk_about_dialog_set_logo(about, big);
            g_object_unref(big);
        }
        // The toolkit's own labels follow the process locale, not the
        // interface's language: the title and the close button are set here.
        if (!panel.title.empty()) gtk_window_set_title(GTK_WINDOW(d), panel.title.c_str());
        if (!panel.close_label.empty())
            if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT)) {
                gtk_button_set_label(GTK_BUTTON(close), panel.close_label.c_str());
                gtk_button_set_use_underline(GTK_BUTTON(close), TRUE);
            }
        if (parent) {
            gtk_window_set_transient_for(GTK_WINDOW(d), parent);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
        }
        gtk_window_set_modal(GTK_WINDOW(d), FALSE);
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer) {
                             gtk_widget_destroy(GTK_WIDGET(dlg));
                         }),
                         nullptr);
        g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkDesktop*>(self)->about_dialog_ = nullptr;
                         }),
                         this);
        about_dialog_ = d;
        // Not show_all: the dialog keeps its credits and licence buttons
        // hidden while it has none to show (their access keys would take
        // the close button's letter).
        gtk_window_present(GTK_WINDOW(d));
    }

private:
    DesktopHost& host_;
    std::unique_ptr<GtkDialogs> dialogs_;
    GdkPixbuf* icon_ = nullptr;            // the program's icon, held for the process
    GtkWidget* about_dialog_ = nullptr;    // the About dialog while it is open
    std::shared_ptr<MenuActions> menu_actions_ = [this] {
        auto a = std::make_shared<MenuActions>();
        a->on_item = [this](const std::string& id) { host_.menu_event(id); };
        a->on_standard = [this](StandardItem which) { standard_action(which); };
        return a;
    }();
};

template <class F>
std::expected<void, std::string> GtkShellWindow::on_main(F f) {
    auto r = desktop_->host().main_thread().call(
        [this, f]() -> std::expected<void, std::string> {
            if (!window_) return std::unexpected(std::string("the window is closed"));
            f(window_, view_);
            return {};
        },
        kBound);
    if (!r) return std::unexpected(std::string(to_string(r.error())));
    return *r;
}

template <class T, class F>
std::expected<T, std::string> GtkShellWindow::query(F f) {
    auto r = desktop_->host().main_thread().call(
        [this, f]() -> std::expected<T, std::string> {
            if (!window_) return std::unexpected(std::string("the window is closed"));
            return f(window_, view_);
        },
        kBound);
    if (!r) return std::unexpected(std::string(to_string(r.error())));
    return *r;
}

std::expected<void, std::string> GtkShellWindow::close() {
    return on_main([](GtkWindow* w, WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

void GtkShellWindow::build(const WindowOptions& o, const std::string& launch, bool debug) {
    origin_ = launch.substr(0, launch.find('/', std::string("http://").size()));
    // On X11 a window that never takes the focus is one the window manager
    // leaves alone (override-redirect): never framed, tiled, listed or
    // focused, on every workspace, and placed where it is put.
#ifdef GDK_WINDOWING_X11
    const bool unmanaged = !o.focusable && GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    const bool unmanaged = false;
#endif
    window_ = GTK_WINDOW(gtk_window_new(unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
#ifdef GDK_WINDOWING_X11
    if (unmanaged) {
        // GDK draws a frame only once the compositor has said it shows the
        // one before (_NET_WM_FRAME_DRAWN). An unmanaged window maps without
        // the window manager, and mutter, busy meanwhile, at times comes to
        // it while it draws and never says so: the window would stay as
        // that frame drew it (empty, the page not yet painted) for good. It
        // draws without waiting, and draws again what is not shown.
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             GdkWindow* g = gtk_widget_get_window(w);
                             if (!g || !GDK_IS_X11_WINDOW(g)) return;
                             gdk_x11_window_set_frame_sync_enabled(g, FALSE);
                             FrameResend::attach(w);
                         }),
                         nullptr);
        g_signal_connect(window_, "unrealize", G_CALLBACK(+[](GtkWidget* w, gpointer) { FrameResend::detach(w); }),
                         nullptr);
    }
#endif
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    if (o.min_size) {
        GdkGeometry g{};
        g.min_width = o.min_size->first;
        g.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window_, o.decorations);
    gtk_window_set_resizable(window_, o.resizable);
    gtk_window_set_keep_above(window_, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, o.skip_pager);
    gtk_window_set_accept_focus(window_, o.focus_on_show && o.focusable);
    if (!o.focusable) {
        gtk_window_set_focus_on_map(window_, FALSE);
        gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
        // Under a Wayland compositor with the layer-shell protocol a panel is a
        // layer above the windows that never takes the keyboard (a toplevel
        // would be tiled and focused); elsewhere it stays a utility window.
        if (gtk_layer_is_supported()) {
            gtk_layer_init_for_window(window_);
            gtk_layer_set_namespace(window_, "vokra-panel");
            gtk_layer_set_layer(window_, GTK_LAYER_SHELL_LAYER_OVERLAY);
            gtk_layer_set_keyboard_mode(window_, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
            gtk_layer_set_exclusive_zone(window_, -1);
        }
    }
    if (o.all_workspaces) gtk_window_stick(window_);
    if (o.transparent) {
        // See-through where a compositor runs; opaque without one.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(window_)))
            gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        // What lies outside the cut is cleared from the window after each
        // frame: the web view lays a see-through frame over its earlier
        // picture instead of replacing it, and a compositor may show the
        // window beyond its cut for a while (xcompmgr until the window is
        // moved again).
        g_signal_connect_after(window_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                                   static_cast<GtkShellWindow*>(self)->clear_beside_drawn_area(w, cr);
                                   return FALSE;
                               }),
                               this);
        // A compositor that comes or goes redirects the window: it is cut
        // again, or made whole, and drawn again whole.
        screen_ = gtk_window_get_screen(window_);
        composited_changed_ = g_signal_connect(screen_, "composited-changed",
                         G_CALLBACK(+[](GdkScreen*, gpointer self) {
                             auto* w = static_cast<GtkShellWindow*>(self);
                             w->apply_shape();
                             if (w->window_) gtk_widget_queue_draw(GTK_WIDGET(w->window_));
                         }),
                         this);
#ifdef GDK_WINDOWING_X11
        // Its box has no shadow under a compositor that draws them (picom
        // reads this): only the pill in it is seen.
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             GdkWindow* g = gtk_widget_get_window(w);
                             if (!g || !GDK_IS_X11_WINDOW(g)) return;
                             Display* d = GDK_WINDOW_XDISPLAY(g);
                             const unsigned long none = 0;
                             XChangeProperty(d, GDK_WINDOW_XID(g), XInternAtom(d, "_COMPTON_SHADOW", False), XA_CARDINAL,
                                             32, PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
                         }),
                         nullptr);
#endif
    }

    WebKitWebContext* ctx = nullptr;
    if (o.data_dir) {
        const std::string data = (*o.data_dir / "data").string(), cache = (*o.data_dir / "cache").string();
        WebKitWebsiteDataManager* m = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
        ctx = webkit_web_context_new_with_website_data_manager(m);
        g_object_unref(m);
    }
    view_ = WEBKIT_WEB_VIEW(ctx ? webkit_web_view_new_with_context(ctx) : webkit_web_view_new());
    if (ctx) g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, debug);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!o.smooth_scrolling) webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    // A see-through page is drawn without the GPU: composited on the GPU it
    // shows nothing at all where no compositing manager runs. Without a GPU
    // every page is painted on the CPU.
    if (o.transparent || !composite_on_gpu())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (o.background || o.transparent) {
        GdkRGBA c{0, 0, 0, 0};
        if (o.background && !o.transparent)
            c = {(*o.background)[0] / 255.0, (*o.background)[1] / 255.0, (*o.background)[2] / 255.0,
                 (*o.background)[3] / 255.0};
        webkit_web_view_set_background_color(view_, &c);
        GtkCssProvider* css = gtk_css_provider_new();
        char rule[96];
        std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                      o.background ? (*o.background)[0] : 0, o.background ? (*o.background)[1] : 0,
                      o.background ? (*o.background)[2] : 0, o.transparent ? 0.0 : 1.0);
        gtk_css_provider_load_from_data(css, rule, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));

    // Only the application's own pages load in the view; new windows never open.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         auto* w = static_cast<GtkShellWindow*>(self);
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                                 WEBKIT_NAVIGATION_POLICY_DECISION(d));
                             const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                             const std::string u = uri ? uri : "";
                             if (u.rfind(w->origin_ + "/", 0) != 0 && u != w->origin_) {
                                 webkit_policy_decision_ignore(d);
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     this);
    // The window's title follows its page's title, once the page has one.
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer self) {
                         const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(v));
                         auto* w = static_cast<GtkShellWindow*>(self);
                         if (!t || !*t || !w->window_) return;
                         gtk_window_set_title(w->window_, t);
                         w->desktop_->host().title_changed(*w, t);
                     }),
                     this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                         webkit_permission_request_deny(r);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<GtkShellWindow*>(self);
                         return w->desktop_->host().close_requested(*w) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         static_cast<GtkShellWindow*>(self)->minimized_ =
                             (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                         auto* w = static_cast<GtkShellWindow*>(self);
                         w->desktop_->host().focus_changed(*w, gtk_window_is_active(GTK_WINDOW(o)) != FALSE);
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<GtkShellWindow*>(self);
                         auto keep = w->desktop_->host().window(w->label());
                         w->destroyed();
                         w->desktop_->host().destroyed(*w);
                     }),
                     this);
    load(launch);
    // WebKit checks the family fontconfig gives it for a generic name such
    // as system-ui against every alias of that name, for each size and
    // weight a page uses, before the page's first paint; the pages name
    // that family first (--desktop-font), which draws the same font without
    // the search. Added after the load is asked for: the web process starts
    // meanwhile, and the sheet reaches it before the page's document.
    if (const auto sheet = desktop_font_sheet(desktop_font_family()); !sheet.empty()) {
        WebKitUserStyleSheet* css = webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_), css);
        webkit_user_style_sheet_unref(css);
    }
    if (o.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
    } else if (!o.focusable) {
        // A panel exists from the start, unmapped, at its size.
        gtk_widget_show_all(GTK_WIDGET(box_));
        gtk_window_resize(window_, o.width, o.height);
        gtk_widget_realize(GTK_WIDGET(window_));
    }
}

std::expected<std::unique_ptr<Desktop>, std::string> open_gtk_desktop(DesktopHost& host) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("GTK could not open the display"));
    return std::make_unique<GtkDesktop>(host);
}

// Registered as the module is loaded (or, linked into a program, before main).
const DesktopModule kGtkDesktopModule{open_gtk_desktop, gdk_decode_png_file};
[[gnu::used]] const bool kGtkDesktopRegistered = (register_desktop_module(&kGtkDesktopModule), true);

}  // namespace

}  // namespace platform::shell::detail
