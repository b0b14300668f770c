// Tables the build makes by running the library's own code
// (sorvi-text/tools/make_tables.cpp): what the first text a process cleans
// would otherwise make. The table maker itself links a version without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sorvi_text::built {

// What prefilter's reader finds in the source of one built-in pattern.
struct PatternNeedles {
    std::string_view source;
    bool found;  // false: the reader knows no needle for the source
    std::span<const std::string_view> exact, folded, exact_folded;
};

// Rows by source, in byte order; empty in the table maker.
std::span<const PatternNeedles> pattern_needles();

// The open table of the derived moderate-forms rows (moderat.cpp), made
// from the embedded table; empty in the table maker.
std::span<const std::uint32_t> moderat_slots();

// The slots of that table, for the table maker.
std::vector<std::uint32_t> make_moderat_slots(std::string_view table);

}  // namespace sorvi_text::built
