#pragma once
// What a 64-bit ELF file (a program or a shared library) names as its
// dependencies, read from its file without loading it.
#include <filesystem>
#include <string>
#include <vector>

namespace platform::system {

// The libraries the file needs (its DT_NEEDED entries), in the file's order;
// none for a file that is missing, unreadable, not a 64-bit ELF object or
// cut short.
std::vector<std::string> needed_libraries(const std::filesystem::path& file);

}  // namespace platform::system
