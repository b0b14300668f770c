// PNG files through gdk-pixbuf's PNG loader.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gtk_menus.h"

namespace platform::shell::detail {

// Identifies the file's format before decoding it, so that a readable image of another kind is
// turned down, then copies the pixels out as RGBA rows without padding. Failures come back as
// text.
std::expected<Image, std::string> gdk_decode_png_file(const std::filesystem::path& path) {
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
    GError* err = nullptr;
    if (!format) {
        // Not there, unreadable or of no known kind: the loader says which.
        GdkPixbuf* none = gdk_pixbuf_new_from_file(path.c_str(), &err);
        if (none) g_object_unref(none);
        // The load may succeed here after all, which leaves no error to quote.
        std::string why = err ? err->message : "not an image file";
        if (err) g_error_free(err);
        return std::unexpected(why);
    }
    gchar* name = gdk_pixbuf_format_get_name(format);
    const bool png = name && std::string(name) == "png";
    g_free(name);
    if (!png) return std::unexpected("not a PNG file: " + path.string());
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!pb) {
        std::string why = err ? err->message : "the file could not be decoded";
        if (err) g_error_free(err);
        return std::unexpected(why);
    }
    // Gives a new pixbuf even where the picture already has alpha, so `pb` is released either way.
    // FALSE: no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    if (!rgba) return std::unexpected("the picture could not be converted to RGBA");
    Image img;
    img.width = gdk_pixbuf_get_width(rgba);
    img.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    img.rgba.reserve(static_cast<size_t>(img.width) * img.height * 4);
    // Row by row, as the stride may exceed width * 4. The tray's picture() takes only exactly
    // width * height * 4 bytes: 24 for 2 by 3 pixels.
    for (int y = 0; y < img.height; ++y)
        img.rgba.insert(img.rgba.end(), px + static_cast<size_t>(y) * stride,
                        px + static_cast<size_t>(y) * stride + static_cast<size_t>(img.width) * 4);
    // `px` points into this pixbuf, so it goes only after the copy.
    g_object_unref(rgba);
    return img;
}

}  // namespace platform::shell::detail
