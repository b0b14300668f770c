/*
 * Reads an X window into a list of 0xRRGGBB pixels, row by row from the top left, which tests can
 * search for a colour or write out as a PNG. capture fills the Screenshot, count and save work on
 * it, and screenshot_path gives a place to save to.
 */
#include "platform/testing/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

namespace platform::testing {

// Compares whole values, so a colour with anything set above its low 24 bits matches no captured
// pixel.
std::size_t Screenshot::count(std::uint32_t rgb_colour) const {
    std::size_t n = 0;
    for (auto p : rgb) n += p == rgb_colour;
    return n;
}

// Expects rgb to hold exactly width * height pixels, as the buffer is sized from the dimensions
// but filled from the list.
std::expected<void, std::string> Screenshot::save(const std::filesystem::path& file) const {
    if (width <= 0 || height <= 0) return std::unexpected(std::string("an empty picture"));
    std::vector<guchar> bytes(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        // The cast keeps the low eight bits: 0x3366cc is stored as 0x33, 0x66, 0xcc.
        bytes[i * 3] = static_cast<guchar>(rgb[i] >> 16);
        bytes[i * 3 + 1] = static_cast<guchar>(rgb[i] >> 8);
        bytes[i * 3 + 2] = static_cast<guchar>(rgb[i]);
    }
    // The pixbuf borrows the buffer without copying it, so bytes must outlive pb.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                             nullptr, nullptr);
    if (!pb) return std::unexpected(std::string("no pixbuf"));
    GError* err = nullptr;
    const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string why = err ? err->message : "the PNG could not be written";
        if (err) g_error_free(err);
        return std::unexpected(why);
    }
    return {};
}

std::expected<Screenshot, std::string> capture(Display* d, XID w) {
    XWindowAttributes a{};
    if (!d || !XGetWindowAttributes(d, w, &a)) return std::unexpected(std::string("no such window"));
    // The window must be viewable; otherwise the server answers with an error, which goes to
    // Xlib's error handler.
    XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return std::unexpected(std::string("the window could not be read"));
    Screenshot s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) s.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xffffff));
    XDestroyImage(img);
    return s;
}

std::filesystem::path screenshot_path(const std::string& name) {
    const char* dir = std::getenv("VOKRA_SCREENSHOT_DIR");
    std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "screenshots";
    // A failure to create the folder is dropped here and shows up when the file is saved.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder / (name + ".png");
}

}  // namespace platform::testing
