// The pixels a see-through window is cut to where no compositor runs, against
// the capsule drawn anti-aliased at the same place: every pixel of the cut is
// drawn (none shows the window's black), and every pixel the drawing mostly
// covers is in the cut, at whole and fractional widths and places.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <limits>
#include <string>

#include "../src/shell/desktop.h"

namespace {

using platform::shell::Area;
using platform::shell::Rect;
using platform::shell::detail::capsule_pixels;

// How much of each pixel of a `width` x `height` surface the capsule in
// `area`, drawn at `scale`, covers (0 to 255).
struct Coverage {
    int width, height;
    std::vector<unsigned char> alpha;
    Coverage(const Area& area, int scale, int w, int h) : width(w), height(h) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
        cairo_t* cr = cairo_create(s);
        cairo_scale(cr, scale, scale);
        const double r = std::min(area.width, area.height) / 2;
        cairo_new_sub_path(cr);
        cairo_arc(cr, area.x + area.width - r, area.y + area.height - r, r, 0, M_PI / 2);
        cairo_arc(cr, area.x + r, area.y + area.height - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, area.x + r, area.y + r, r, M_PI, 3 * M_PI / 2);
        cairo_arc(cr, area.x + area.width - r, area.y + r, r, 3 * M_PI / 2, 2 * M_PI);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_surface_flush(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) alpha.push_back(data[y * stride + x]);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    int at(int x, int y) const { return x < 0 || y < 0 || x >= width || y >= height ? 0 : alpha[y * width + x]; }
};

TEST(CapsulePixels, TheCutIsWhatTheDrawingCoversAtAnyWidth) {
    struct Case {
        const char* what;
        Area area;
        int scale;
    } cases[] = {
        // The resting pill's box in its 400 x 168 window, centred.
        {"whole pixels", {155, 130, 90, 32}, 1},
        {"a tenth past a pixel", {200 - 89.1 / 2, 130, 89.1, 32}, 1},
        {"half a pixel", {200 - 89.5 / 2, 130, 89.5, 32}, 1},
        {"just short of a pixel", {200 - 89.98 / 2, 130, 89.98, 32}, 1},
        {"just past a pixel", {200 - 90.02 / 2, 130, 90.02, 32}, 1},
        {"as a page's layout units give it", {155.359375, 130, 89.28125, 32}, 1},
        {"placed between rows too", {120.25, 129.6, 158.7, 32.3}, 1},
        {"twice the pixels", {200 - 89.3 / 2, 130, 89.3, 32}, 2},
        {"a circle", {190.4, 130, 32, 32}, 1},
        {"taller than wide", {190.4, 120.2, 19.3, 40}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Coverage drawn(c.area, c.scale, 400 * c.scale, 168 * c.scale);
        std::vector<bool> cut(drawn.alpha.size(), false);
        // Pixels of the cut that are barely drawn, and drawn ones left out.
        std::string barely, left_out;
        auto note = [](std::string& list, int x, int y) {
            if (list.size() < 60) list += " " + std::to_string(x) + "," + std::to_string(y);
        };
        int row_before = -1;
        for (const Rect& r : capsule_pixels(c.area, c.scale)) {
            // Bands from the top, each below the one before.
            EXPECT_GT(r.y, row_before);
            row_before = r.y + r.height - 1;
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) {
                    ASSERT_TRUE(x >= 0 && y >= 0 && x < drawn.width && y < drawn.height) << x << "," << y;
                    cut[y * drawn.width + x] = true;
                    if (drawn.at(x, y) < 255 * 3 / 10) note(barely, x, y);
                }
        }
        for (int y = 0; y < drawn.height; ++y)
            for (int x = 0; x < drawn.width; ++x)
                if (drawn.at(x, y) >= 255 * 7 / 10 && !cut[y * drawn.width + x]) note(left_out, x, y);
        EXPECT_EQ(barely, "") << "in the cut, barely drawn";
        EXPECT_EQ(left_out, "") << "drawn, outside the cut";
    }
}

TEST(CapsulePixels, NothingForABoxThatIsEmptyOrNoNumberOrFarOff) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const Area a : {Area{}, Area{10, 10, 0, 32}, Area{10, 10, 40, -1}, Area{nan, 10, 40, 32},
                         Area{10, 10, inf, 32}, Area{1e9, 10, 40, 32}, Area{-1e9, 10, 40, 32}, Area{10, 10, 40, nan}})
        EXPECT_TRUE(capsule_pixels(a).empty()) << a.x << "," << a.y << " " << a.width << "x" << a.height;
}

}  // namespace
