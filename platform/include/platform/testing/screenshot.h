#pragma once
// For tests: a picture of an X window, kept as a PNG file of the run (so a
// person can look at what the test saw), and counts of its colours.
//
//   auto shot = platform::testing::capture(display, window);
//   shot->save(platform::testing::screenshot_path("about-nb"));
//   EXPECT_GT(shot->count(0x1f4d3a), 1000u);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace platform::testing {

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB, rows top to bottom

    // Pixels of exactly this colour.
    std::size_t count(std::uint32_t rgb_colour) const;
    // Writes the picture as PNG; the error text when it cannot.
    std::expected<void, std::string> save(const std::filesystem::path& file) const;
};

// The window's content as the X server has it now.
std::expected<Screenshot, std::string> capture(Display* display, XID window);

// Where a run keeps its screenshots: $VOKRA_SCREENSHOT_DIR, else
// "screenshots" in the working folder (the test's build folder under
// ctest); made when missing. `name` gets ".png".
std::filesystem::path screenshot_path(const std::string& name);

}  // namespace platform::testing
