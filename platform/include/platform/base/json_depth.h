#pragma once
// How deep the JSON the program reads from outside may nest (arrays and
// objects within each other). Deeper texts are refused with "recursion limit
// exceeded" as soon as the reader meets the level past the limit, so reading
// costs time and memory linear in the text.
#include <cstddef>

namespace platform {

inline constexpr std::size_t kJsonDepthLimit = 128;

}  // namespace platform
