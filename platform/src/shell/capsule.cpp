#include <algorithm>
#include <cmath>

#include "desktop.h"

namespace platform::shell::detail {

std::vector<Rect> capsule_pixels(const Area& area, int scale) {
    std::vector<Rect> out;
    const double s = std::max(scale, 1);
    const double x = area.x * s, y = area.y * s, width = area.width * s, height = area.height * s;
    // Far past any window: nothing the X server could hold.
    constexpr double kLimit = 1 << 15;
    if (!(width > 0 && height > 0) || !std::isfinite(x) || !std::isfinite(y) || std::abs(x) + width > kLimit ||
        std::abs(y) + height > kLimit)
        return out;
    // The capsule: the points within `radius` of the segment between the
    // centres of its ends.
    const double radius = std::min(width, height) / 2;
    const double left = x + radius, right = x + width - radius, top = y + radius, bottom = y + height - radius;
    const int first = static_cast<int>(std::ceil(y - 0.5)), last = static_cast<int>(std::floor(y + height - 0.5));
    for (int row = first; row <= last; ++row) {
        const double centre = row + 0.5;
        const double dy = centre < top ? top - centre : centre > bottom ? centre - bottom : 0.0;
        if (dy > radius) continue;
        const double half = std::sqrt(radius * radius - dy * dy);
        // Columns whose centres lie within [left - half, right + half].
        const int from = static_cast<int>(std::ceil(left - half - 0.5));
        const int to = static_cast<int>(std::floor(right + half - 0.5));
        if (to < from) continue;
        const Rect band{from, row, to - from + 1, 1};
        if (!out.empty() && out.back().x == band.x && out.back().width == band.width &&
            out.back().y + out.back().height == row)
            ++out.back().height;
        else
            out.push_back(band);
    }
    return out;
}

}  // namespace platform::shell::detail
