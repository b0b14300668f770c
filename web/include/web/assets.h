#pragma once
// The embedded pages: every file under web/ (but its tests), by its path
// relative to web/, such as "index.html" or "src/overlay/index.html".
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace web {

struct Asset {
    std::string_view path;
    std::span<const unsigned char> bytes;
};

std::optional<Asset> find_asset(std::string_view path);
std::span<const Asset> all_assets();

}  // namespace web
