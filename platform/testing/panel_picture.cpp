// A tray item's picture looked up and drawn as a GTK panel does it.
#include <gtk/gtk.h>

#include "platform/testing/sni_watcher.h"

namespace platform::testing {

// Looks the icon up under theme_path, loads it recoloured if it is symbolic, and returns its
// pixels as tightly packed RGBA rows.
std::expected<PanelPicture, std::string> panel_picture(const std::string& theme_path, const std::string& icon_name,
                                                       int size, std::uint32_t fg, bool regular) {
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path[] = {theme_path.c_str()};
    // Replaces the default directories, so an icon installed on the machine can't stand in for one
    // missing from theme_path.
    gtk_icon_theme_set_search_path(theme, path, 1);
    gtk_icon_theme_set_custom_theme(theme, "hicolor");
    const auto flags = regular ? GTK_ICON_LOOKUP_FORCE_REGULAR : static_cast<GtkIconLookupFlags>(0);
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, icon_name.c_str(), size, flags);
    if (!info) {
        g_object_unref(theme);
        return std::unexpected("no icon '" + icon_name + "' in " + theme_path);
    }
    PanelPicture out;
    if (const gchar* f = gtk_icon_info_get_filename(info)) out.file = f;
    // fg is 0xRRGGBB and drawn opaque: 0x3366cc gives 0.2, 0.4, 0.8. It has no effect on an icon
    // that isn't symbolic.
    const GdkRGBA colour{((fg >> 16) & 0xff) / 255.0, ((fg >> 8) & 0xff) / 255.0, (fg & 0xff) / 255.0, 1.0};
    gboolean was_symbolic = FALSE;
    GError* err = nullptr;
    GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, &was_symbolic, &err);
    out.symbolic = was_symbolic;
    g_object_unref(info);
    g_object_unref(theme);
    if (!drawn) {
        std::string text = err ? err->message : "the picture did not load";
        if (err) g_error_free(err);
        return std::unexpected(text);
    }
    // Either branch yields a reference of its own, so both rgba and drawn are released below even
    // when they are the same pixbuf.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(drawn) ? g_object_ref(drawn) : gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    // Copied row by row because the stride may exceed width * 4; padding would otherwise shift the
    // rows after it.
    for (int y = 0; y < out.height; ++y) out.rgba.insert(out.rgba.end(), px + y * stride, px + y * stride + out.width * 4);
    g_object_unref(rgba);
    g_object_unref(drawn);
    return out;
}

}  // namespace platform::testing
